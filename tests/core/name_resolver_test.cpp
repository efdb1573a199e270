// The system resolver: a lookup the platform never finishes lets its caller
// go at the stop and keeps its place until its thread is done; the bound
// holds abandoned lookups too; what the platform answers comes back in
// Asio's terms. The blocking lookup is the test's own where it must hang.

#include "dravin/core/name_resolver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
constexpr auto kWait = 5s;

// A platform lookup that hangs until let go, as behind a silent name
// server. Held by the lookups' threads, so it may outlive the test's frame.
class HangingPlatform {
 public:
  using Outcome = std::pair<boost::system::error_code, INameResolver::Endpoints>;

  static SystemNameResolver::Lookup LookupOf(const std::shared_ptr<HangingPlatform>& platform) {
    return [platform](const NameQuery& query) { return platform->Run(query); };
  }

  // Lets every hanging lookup, and every later one, return.
  void LetGo() {
    {
      std::lock_guard lock(mutex_);
      hanging_ = false;
    }
    changed_.notify_all();
  }

  bool WaitForEntered(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return entered_ >= count; });
  }
  bool WaitForReturned(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return returned_ >= count; });
  }
  std::size_t Entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  Outcome Run(const NameQuery& query) {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hanging_; });
    ++returned_;
    changed_.notify_all();
    return {{}, {ip::tcp::endpoint(ip::make_address("192.0.2.1"), query.Port)}};
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool hanging_ = true;
  std::size_t entered_ = 0;
  std::size_t returned_ = 0;
};

TaskHandle<INameResolver::Endpoints> Resolve(WorkerPool& pool, INameResolver& resolver, NameQuery query,
                                             StopToken stop = {}) {
  return Spawn(pool.Executor(), resolver.ResolveAsync(std::move(query), std::move(stop)));
}

bool WaitForRunning(const SystemNameResolver& resolver, std::int32_t count) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (resolver.Running() != count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SystemNameResolverTest, AStopLetsTheCallerGoWhileThePlatformHangsAndItsLateAnswerIsDropped) {
  WorkerPool pool(2);
  auto platform = std::make_shared<HangingPlatform>();
  auto resolver = std::make_unique<SystemNameResolver>(2, HangingPlatform::LookupOf(platform));
  StopSource stop;
  auto lookup = Resolve(pool, *resolver, NameQuery("agent.invalid", 4433), stop.Token());
  ASSERT_TRUE(platform->WaitForEntered(1));

  stop.RequestStop();
  ASSERT_TRUE(lookup.WaitFor(kWait));
  EXPECT_THROW(lookup.Get(), OperationCanceledException);
  EXPECT_EQ(resolver->Running(), 1);

  // Neither the caller nor the resolver is there for the answer.
  resolver.reset();
  platform->LetGo();
  ASSERT_TRUE(platform->WaitForReturned(1));
}

TEST(SystemNameResolverTest, AbandonedLookupsKeepTheirPlacesAndACallerBeyondTheBoundWaitsWithinItsStop) {
  WorkerPool pool(2);
  auto platform = std::make_shared<HangingPlatform>();
  SystemNameResolver resolver(2, HangingPlatform::LookupOf(platform));
  for (int i = 0; i < 2; ++i) {
    StopSource stop;
    auto abandoned = Resolve(pool, resolver, NameQuery("agent.invalid", 1), stop.Token());
    ASSERT_TRUE(platform->WaitForEntered(i + 1));
    stop.RequestStop();
    ASSERT_TRUE(abandoned.WaitFor(kWait));
  }
  EXPECT_EQ(resolver.Running(), 2);

  // No place: the platform is not asked, and the stop still ends the wait.
  StopSource waiting;
  auto beyond = Resolve(pool, resolver, NameQuery("agent.invalid", 2), waiting.Token());
  waiting.RequestStop();
  ASSERT_TRUE(beyond.WaitFor(kWait));
  EXPECT_THROW(beyond.Get(), OperationCanceledException);
  EXPECT_EQ(platform->Entered(), 2U);

  // Another resolver's lookups never wait for these.
  SystemNameResolver other;
  auto own = Resolve(pool, other, NameQuery("127.0.0.1", 80));
  ASSERT_TRUE(own.WaitFor(kWait));
  EXPECT_EQ(own.Get().size(), 1U);

  // Once the platform returns, the places are free again.
  auto next = Resolve(pool, resolver, NameQuery("agent.invalid", 3));
  platform->LetGo();
  ASSERT_TRUE(next.WaitFor(kWait));
  const INameResolver::Endpoints answer = next.Get();
  ASSERT_EQ(answer.size(), 1U);
  EXPECT_EQ(answer.front().port(), 3);
  EXPECT_TRUE(WaitForRunning(resolver, 0)) << resolver.Running();
}

TEST(SystemNameResolverTest, ThePlatformsAnswerComesBackInAsiosTerms) {
  struct Case {
    const char* Host;
    NameFamily Family;
    std::optional<std::string> First;  // none: host not found
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", NameFamily::Any, "127.0.0.1"},
      {"::1", NameFamily::V6, "::1"},
      {"localhost", NameFamily::V4, "127.0.0.1"},
      {"127.0.0.1", NameFamily::V6, std::nullopt},
      {"::1", NameFamily::V4, std::nullopt},
  };
  WorkerPool pool(2);
  SystemNameResolver resolver;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host);
    auto lookup = Resolve(pool, resolver, NameQuery(c.Host, 8080, c.Family));
    ASSERT_TRUE(lookup.WaitFor(kWait));
    if (!c.First) {
      try {
        lookup.Get();
        ADD_FAILURE() << "resolved";
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::host_not_found) << e.code().message();
      }
      continue;
    }
    const INameResolver::Endpoints endpoints = lookup.Get();
    ASSERT_FALSE(endpoints.empty());
    EXPECT_EQ(endpoints.front().address().to_string(), *c.First);
    EXPECT_EQ(endpoints.front().port(), 8080);
  }
  EXPECT_THROW(SystemNameResolver(0), ArgumentOutOfRangeException);
}

}  // namespace
}  // namespace dravin
