#pragma once
// A name resolver whose lookups never answer, as behind a name server that
// never replies: each lookup waits for its caller's stop. By default it then
// ends as the stop, as every resolver must; with a late error it ends with
// that error instead, as Asio's resolver did once its thread got to a
// lookup that had been cancelled.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/system/error_code.hpp>

#include "dravin/core/name_resolver.hpp"

namespace dravin::testing {

class SilentNameResolver final : public INameResolver {
 public:
  explicit SilentNameResolver(std::optional<boost::system::error_code> lateError = std::nullopt)
      : lateError_(lateError) {}

  boost::asio::awaitable<Endpoints> ResolveAsync(NameQuery query, StopToken stop) override;

  // Every query asked, in order.
  std::vector<NameQuery> Queries() const;
  // Lookups still waiting for their stop.
  std::size_t Pending() const;
  // Blocks until `count` lookups have begun, up to `realTimeout`.
  bool WaitForStarted(std::size_t count, std::chrono::milliseconds realTimeout = std::chrono::seconds(5)) const;

 private:
  const std::optional<boost::system::error_code> lateError_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<NameQuery> queries_;
  std::size_t pending_ = 0;
};

}  // namespace dravin::testing
