/*
 * Each lookup records itself under one mutex and signals a condition variable, so a test thread
 * can see it begin before requesting its stop.
 */
#include "support/silent_name_resolver.hpp"

#include <boost/system/system_error.hpp>

#include "dravin/core/async_event.hpp"

namespace dravin::testing {

boost::asio::awaitable<INameResolver::Endpoints> SilentNameResolver::ResolveAsync(NameQuery query, StopToken stop) {
  {
    std::lock_guard lock(mutex_);
    queries_.push_back(std::move(query));
    ++pending_;
  }
  changed_.notify_all();
  // No lock is held here: one kept across the suspension would block Queries and Pending until the
  // stop.
  co_await WaitForStopAsync(stop);
  {
    std::lock_guard lock(mutex_);
    --pending_;
  }
  changed_.notify_all();
  if (lateError_) throw boost::system::system_error(*lateError_);
  ThrowOperationCanceled();
}

std::vector<NameQuery> SilentNameResolver::Queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

std::size_t SilentNameResolver::Pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

bool SilentNameResolver::WaitForStarted(std::size_t count, std::chrono::milliseconds realTimeout) const {
  std::unique_lock lock(mutex_);
  // The list never shrinks, so ended lookups count too: two begun and one stopped still satisfy 2.
  return changed_.wait_for(lock, realTimeout, [&] { return queries_.size() >= count; });
}

}  // namespace dravin::testing
