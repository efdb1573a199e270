/*
 * Implements stop sources on top of std::stop_source. An Owner keeps the stop state together with
 * its links to parents and the means to disarm a pending deadline. A stop arrives through
 * RequestStop, a parent's forwarder or the detached ExpireAt coroutine, and tokens and callbacks
 * observe it. The forwarder and the coroutine hold the stop state itself, not the Owner, so
 * neither keeps an Owner alive.
 */
#include "dravin/core/stop_token.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/time_provider.hpp"

namespace dravin {

void ThrowOperationCanceled() { throw OperationCanceledException(std::string(OperationCanceledMessage)); }

namespace {

// Carries a parent's stop over to a linked child.
struct StopForwarder {
  std::stop_source Target;
  void operator()() noexcept { Target.request_stop(); }
};

using Link = std::stop_callback<StopForwarder>;

// The detached task holds time by reference, so the provider must outlive it; the stop sources are
// held by value.
boost::asio::awaitable<void> ExpireAt(TimeProvider& time, TimeProvider::MonoTime due, std::stop_token disarm,
                                      std::stop_source target) {
  try {
    co_await time.DelayUntilAsync(due, StopToken::FromNative(std::move(disarm)));
  } catch (...) {
    // Disarmed (the source went away or got a new deadline): nothing fires.
    co_return;
  }
  target.request_stop();
}

}  // namespace

struct StopSource::Owner {
  std::stop_source Source;
  std::mutex Mutex;  // guards Links and Deadline
  std::vector<std::unique_ptr<Link>> Links;
  // Starts without a stop state, so stop_possible() tells whether a deadline was ever armed.
  std::stop_source Deadline{std::nostopstate};

  ~Owner() {
    // Ends the pending delay, so the coroutine doesn't linger until its due time.
    if (Deadline.stop_possible()) Deadline.request_stop();
    // Unregistering waits for a forwarder running on another thread.
    Links.clear();
  }
};

StopSource::StopSource() : owner_(std::make_shared<Owner>()) {}

StopSource::~StopSource() = default;

StopSource StopSource::Linked(std::initializer_list<StopToken> parents) {
  StopSource child;
  std::lock_guard lock(child.owner_->Mutex);
  for (const StopToken& parent : parents) {
    if (!parent.StopPossible()) continue;
    // For a parent that has already stopped, the link's constructor runs the forwarder at once and
    // the child starts out stopped.
    child.owner_->Links.push_back(
        std::make_unique<Link>(parent.Native(), StopForwarder{child.owner_->Source}));
  }
  return child;
}

StopSource StopSource::WithDeadline(const boost::asio::any_io_executor& executor, TimeProvider& time,
                                    std::chrono::nanoseconds after) {
  StopSource source;
  source.StopAfter(executor, time, after);
  return source;
}

void StopSource::StopAfter(const boost::asio::any_io_executor& executor, TimeProvider& time,
                           std::chrono::nanoseconds after) {
  if (!owner_) return;
  if (after <= std::chrono::nanoseconds::zero()) {
    RequestStop();
    return;
  }
  std::stop_source disarm;
  {
    std::lock_guard lock(owner_->Mutex);
    // The old deadline is disarmed before its handle is replaced; otherwise a deadline of 5 s
    // extended to 30 s would still fire at 5 s.
    if (owner_->Deadline.stop_possible()) owner_->Deadline.request_stop();
    owner_->Deadline = disarm;
  }
  boost::asio::co_spawn(executor, ExpireAt(time, TimeProvider::SaturatingAdd(time.MonotonicNow(), after),
                                           disarm.get_token(), owner_->Source),
                        boost::asio::detached);
}

bool StopSource::RequestStop() noexcept { return owner_ && owner_->Source.request_stop(); }

bool StopSource::StopRequested() const noexcept { return owner_ && owner_->Source.stop_requested(); }

StopToken StopSource::Token() const noexcept {
  return owner_ ? StopToken::FromNative(owner_->Source.get_token()) : StopToken();
}

StopCallback::StopCallback(const StopToken& token, std::function<void()> callback) {
  // Such a token can never stop, so no registration is made and the callback never runs.
  if (!token.StopPossible()) return;
  registration_ = std::make_unique<Registration>(token.Native(), std::move(callback));
}

}  // namespace dravin
