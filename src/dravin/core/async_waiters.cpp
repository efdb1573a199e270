/*
 * Keeps parked coroutines and resumes them through their own executors. Whoever takes a waiter out
 * of its owner's list, be it a wake-up, a disposal or a stop, passes it to Resume with the
 * matching code. Removal happens under the owner's mutex, so competing parties cannot both get the
 * same waiter.
 */
#include "dravin/core/async_waiters.hpp"

#include <boost/asio/post.hpp>

#include "dravin/core/errors.hpp"

namespace dravin::detail {

namespace {
constexpr const char* DisposedMessage = "the object waited on was disposed";
}

void ThrowDisposed() { throw ObjectDisposedException(DisposedMessage); }

void Resume(Waiter waiter, boost::system::error_code ec) {
  // Copied out first, because the lambda's capture moves the waiter away while post still needs
  // the executor.
  auto executor = waiter.Work;
  boost::asio::post(executor, [waiter = std::move(waiter), ec]() mutable {
    // Unregistering here waits for a stop callback still running on
    // another thread; it cannot be this waiter's own callback, which only
    // posts.
    waiter.OnStop.reset();
    WaitHandler handler(std::move(waiter.Handler));
    std::move(handler)(ec);
  });
}

std::optional<Waiter> WaiterList::Remove(std::uint64_t id) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->Id == id) {
      Waiter waiter = std::move(*it);
      items_.erase(it);
      return waiter;
    }
  }
  return std::nullopt;
}

std::optional<Waiter> WaiterList::TakeFirst() {
  if (items_.empty()) return std::nullopt;
  Waiter waiter = std::move(items_.front());
  items_.pop_front();
  return waiter;
}

std::vector<Waiter> WaiterList::TakeAll() {
  std::vector<Waiter> all;
  all.reserve(items_.size());
  for (auto& waiter : items_) all.push_back(std::move(waiter));
  items_.clear();
  return all;
}

// The weak pointer lets a stop arrive after the owner is gone. An id no longer found means that
// the waiter was already taken, and the stop then does nothing.
void CancelWaiter(const std::weak_ptr<WaitOwner>& weak, std::uint64_t id) {
  auto owner = weak.lock();
  if (!owner) return;
  std::optional<Waiter> waiter = [&] {
    std::lock_guard lock(owner->Mutex);
    return owner->Cancel(id);
  }();
  if (waiter) Resume(std::move(*waiter), StoppedCode);
}

}  // namespace dravin::detail
