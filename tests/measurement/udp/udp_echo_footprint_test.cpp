// What running udp_echo dialers cost the process: their schedules share one
// thread and one reactor, so more dialers add no thread and no descriptor.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "dravin/core/time_provider.hpp"
#include "support/udp_block_fixture.hpp"
#include "varnel/measurement/udp/udp_echo_blocks.hpp"

namespace varnel {
namespace {

using testing::TestUdpSocket;
using testing::UdpPair;
using testing::WaitUntil;

std::size_t Entries(const std::filesystem::path& directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

TEST(UdpEchoFootprint, MoreDialersAddNoThreadAndNoDescriptor) {
  constexpr std::uint32_t kDialers = 16;
  UdpPair pair;
  TestUdpSocket agent;
  auto env = pair.ProbeEnv();
  // The system clock, so that each schedule waits on a real timer.
  env->Clock = MonoClock(dravin::TimeProvider::System());
  env->Sink = pair.Sink;
  const auto dialer = [&](std::uint32_t key) {
    auto spec = BlockSpec::TryCreate("udp_echo", static_cast<const boost::json::object*>(nullptr), key,
                                     agent.EndPoint().port(), FragmentScope{});
    if (!spec) throw std::invalid_argument("udp_echo does not resolve");
    return std::make_shared<UdpEchoDialer>(env, *spec);
  };
  const auto sent = [](const std::shared_ptr<UdpEchoDialer>& d) {
    const RowStore& rows = d->Rows().Store();
    return rows.TryGet(0, rows.ColumnIndex("t1")).has_value();
  };

  // The first dialer brings the shared schedule up.
  auto first = dialer(1000);
  auto firstRun = pair.Start(first);
  ASSERT_TRUE(WaitUntil([&] { return sent(first); }));
  const std::size_t threads = Entries("/proc/self/task");
  const std::size_t descriptors = Entries("/proc/self/fd");

  std::vector<std::shared_ptr<UdpEchoDialer>> dialers;
  std::vector<std::unique_ptr<RunningBlock>> runs;
  for (std::uint32_t key = 1; key <= kDialers; ++key) {
    dialers.push_back(dialer(1000 + key));
    runs.push_back(pair.Start(dialers.back()));
  }
  for (const auto& d : dialers) ASSERT_TRUE(WaitUntil([&] { return sent(d); }));
  EXPECT_EQ(Entries("/proc/self/task"), threads);
  EXPECT_EQ(Entries("/proc/self/fd"), descriptors);

  for (auto& run : runs) pair.Stop(*run);
  pair.Stop(*firstRun);
}

}  // namespace
}  // namespace varnel
