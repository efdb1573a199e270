#pragma once
// The machinery shared by the coroutine-aware primitives (event, semaphore,
// queue, manual time): coroutines park in a list owned by a primitive,
// guarded by the primitive's own mutex, and are resumed on their own
// executor, never inside the caller that resumes them. A parked coroutine
// keeps its executor's work alive, as a pending Asio operation would.
//
// Internal to the async core; use the primitives instead.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "dravin/core/stop_token.hpp"

namespace dravin::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// How a parked coroutine was resumed, besides success.
inline constexpr boost::asio::error::basic_errors StoppedCode = boost::asio::error::operation_aborted;
inline constexpr boost::asio::error::basic_errors DisposedCode = boost::asio::error::shut_down;
inline constexpr boost::asio::error::misc_errors CompletedCode = boost::asio::error::eof;

// Moved, never assigned: Boost 1.81's any_completion_handler move
// assignment recurses without end, so a waiter is always constructed whole.
struct Waiter {
  Waiter(std::uint64_t id, WaitHandler handler, boost::asio::any_io_executor work)
      : Id(id), Handler(std::move(handler)), Work(std::move(work)) {}
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) = delete;

  std::uint64_t Id = 0;
  WaitHandler Handler;
  // Removes the waiter when its token stops. Destroyed only on the
  // resumed coroutine's executor (see Resume), never inside its callback.
  std::unique_ptr<StopCallback> OnStop;
  // The coroutine's executor, keeping its work alive while parked.
  boost::asio::any_io_executor Work;
};

// Posts the waiter's resumption with `ec` to its executor; safe under the
// owner's mutex, since nothing runs inline.
void Resume(Waiter waiter, boost::system::error_code ec);

// FIFO of parked waiters; guarded by the owner's mutex.
class WaiterList {
 public:
  void Add(Waiter waiter) { items_.push_back(std::move(waiter)); }
  std::optional<Waiter> Remove(std::uint64_t id);
  std::optional<Waiter> TakeFirst();
  std::vector<Waiter> TakeAll();
  bool Empty() const noexcept { return items_.empty(); }
  std::size_t Size() const noexcept { return items_.size(); }

 private:
  std::list<Waiter> items_;
};

// The shared state of a primitive. A stop callback holds it weakly, so a
// stop after the primitive is gone finds nothing to do.
class WaitOwner {
 public:
  virtual ~WaitOwner() = default;
  // Takes the waiter out of whatever list holds it; under Mutex.
  virtual std::optional<Waiter> Cancel(std::uint64_t id) = 0;

  std::mutex Mutex;
  std::atomic<std::uint64_t> NextId{0};
};

// Throws ObjectDisposedException: the primitive went away under a waiter.
[[noreturn]] void ThrowDisposed();

// Removes waiter `id` from `owner` and resumes it as stopped.
void CancelWaiter(const std::weak_ptr<WaitOwner>& owner, std::uint64_t id);

// What a primitive's check says about a coroutine about to park: resume it
// now with a code (Now() for success), or park it (Later()).
using Verdict = std::optional<boost::system::error_code>;
inline Verdict Now(boost::system::error_code ec = {}) { return ec; }
inline Verdict Later() { return std::nullopt; }

// Parks `handler` in `owner`: under the owner's mutex, a stopped token
// resumes it as stopped, a verdict from `check()` resumes it with that
// code, and otherwise `add(Waiter&&)` stores it.
template <typename Check, typename Add>
void Park(const std::shared_ptr<WaitOwner>& owner, const StopToken& token, const boost::asio::any_io_executor& executor,
          WaitHandler handler, Check& check, Add& add) {
  Waiter waiter(owner->NextId.fetch_add(1, std::memory_order_relaxed) + 1, std::move(handler),
                boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked));
  if (token.StopPossible()) {
    // Registered before the waiter is visible; a stop that comes first
    // is seen by the check under the lock below.
    waiter.OnStop = std::make_unique<StopCallback>(
        token, [weak = std::weak_ptr<WaitOwner>(owner), id = waiter.Id] { CancelWaiter(weak, id); });
  }
  Verdict verdict;
  {
    std::lock_guard lock(owner->Mutex);
    if (token.StopRequested()) {
      verdict = Now(StoppedCode);
    } else {
      verdict = check();
      if (!verdict) {
        add(std::move(waiter));
        return;
      }
    }
  }
  Resume(std::move(waiter), *verdict);
}

// Suspends the calling coroutine as Park describes. Returns success or the
// owner's own code (CompletedCode); throws OperationCanceledException when
// the token stopped and ObjectDisposedException when the owner went away.
template <typename Check, typename Add>
boost::asio::awaitable<boost::system::error_code> SuspendAsync(std::shared_ptr<WaitOwner> owner, StopToken token,
                                                               Check check, Add add) {
  token.ThrowIfStopRequested();
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // Named, not a temporary of the co_await expression: g++ 12 destroys a
  // capturing lambda made there a second time when the coroutine later
  // throws.
  auto initiation = [owner, token, executor, check = std::move(check), add = std::move(add)](auto handler) mutable {
    Park(owner, token, executor, WaitHandler(std::move(handler)), check, add);
  };
  std::tuple<boost::system::error_code> outcome = co_await boost::asio::async_initiate<
      const boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>&, void(boost::system::error_code)>(
      std::move(initiation), boost::asio::as_tuple(boost::asio::use_awaitable));
  const boost::system::error_code ec = std::get<0>(outcome);
  if (ec == StoppedCode) ThrowOperationCanceled();
  if (ec == DisposedCode) ThrowDisposed();
  co_return ec;
}

}  // namespace dravin::detail
