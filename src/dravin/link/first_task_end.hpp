#pragma once
// Which of a connection's tasks ended first. The first end stops the others
// (once armed): a connection whose peer already left must not wait out its
// other tasks' time-outs.

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/async_event.hpp"
#include "dravin/core/stop_token.hpp"

namespace dravin {

class FirstTaskEnd {
 public:
  static constexpr int Nobody = -1;

  // Unarmed, ends are recorded but stop nothing until Arm: a connection
  // still starting its tasks keeps them until it has them all.
  FirstTaskEnd(StopSource connection, bool armed) : connection_(std::move(connection)), armed_(armed) {}

  // Records `task` if nothing ended before it, and stops the connection
  // when armed.
  void Record(int task);
  // From now on an end stops the connection, an end already recorded at once.
  void Arm();

  int Which() const noexcept { return which_.load(); }
  // Set by the first end.
  AsyncEvent& Ended() noexcept { return ended_; }

 private:
  StopSource connection_;
  std::atomic<int> which_{Nobody};
  std::atomic<bool> armed_;
  AsyncEvent ended_;
};

// Runs `task` and records its end as `which`, however it ends.
boost::asio::awaitable<void> TrackedTask(boost::asio::awaitable<void> task, std::shared_ptr<FirstTaskEnd> first,
                                         int which);

}  // namespace dravin
