#pragma once
// A one-shot, coroutine-aware event: once set it stays set, and every
// waiter, present or future, goes on. To signal changes repeatedly, replace
// the event by a fresh one on every change (waiters hold the old one).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/stop_token.hpp"

namespace dravin {

class AsyncEvent {
 public:
  AsyncEvent();
  // Waiters still parked end with ObjectDisposedException.
  ~AsyncEvent();
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  // Sets the event; waiters resume on their own executors. Repeating it
  // does nothing.
  void Set();
  bool IsSet() const;

  // Completes when the event is set; OperationCanceledException when the
  // token stops first.
  boost::asio::awaitable<void> WaitAsync(StopToken token = {});

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Completes normally when `token` stops (never for a token that cannot).
boost::asio::awaitable<void> WaitForStopAsync(StopToken token);

}  // namespace dravin
