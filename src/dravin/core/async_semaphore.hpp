#pragma once
// A coroutine-aware counting semaphore. Waiters are served first come,
// first served: a released permit goes straight to the oldest waiter, so a
// newcomer never overtakes a parked coroutine.

#include <cstdint>
#include <limits>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/stop_token.hpp"

namespace dravin {

class AsyncSemaphore {
 public:
  static constexpr std::int32_t NoPracticalMaximum = std::numeric_limits<std::int32_t>::max();

  // ArgumentOutOfRangeException unless 0 <= initialCount <= maxCount and
  // maxCount > 0.
  explicit AsyncSemaphore(std::int32_t initialCount, std::int32_t maxCount = NoPracticalMaximum);
  // Waiters still parked end with ObjectDisposedException.
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Takes one permit, waiting for it; OperationCanceledException when the
  // token stops first (no permit is then taken).
  boost::asio::awaitable<void> WaitAsync(StopToken token = {});
  // Takes one permit when one is free and nobody waits.
  bool TryWait();
  // Returns `count` permits, waking as many waiters. Returning more than
  // the maximum allows is an InvalidOperationException, and nothing is
  // returned then.
  void Release(std::int32_t count = 1);

  // Free permits.
  std::int32_t CurrentCount() const;
  std::size_t WaiterCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace dravin
