#pragma once
// A coroutine-aware gate: one holder at a time, first come first served,
// the wait cancellable. "One send at a time" is such a gate, never a
// blocking lock held across a co_await.
//
//   auto lease = co_await gate.EnterAsync(token);
//   co_await WriteFrameAsync(...);   // the lease leaves the gate at scope end

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/async_semaphore.hpp"
#include "dravin/core/stop_token.hpp"

namespace dravin {

class AsyncGate {
 public:
  // Holding the gate; leaving it (destruction or Leave) lets the next
  // waiter in. It keeps the gate's state alive, so it may outlive the gate.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : gate_(std::move(other.gate_)) {}
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Leave(); }

    void Leave() noexcept;
    bool Holds() const noexcept { return gate_ != nullptr; }

   private:
    friend class AsyncGate;
    explicit Lease(std::shared_ptr<AsyncSemaphore> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<AsyncSemaphore> gate_;
  };

  AsyncGate();
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  // Waits for the gate; OperationCanceledException when the token stops
  // first (the gate is then not held).
  boost::asio::awaitable<Lease> EnterAsync(StopToken token = {});
  // Enters when the gate is free and nobody waits.
  std::optional<Lease> TryEnter();
  bool IsHeld() const { return permit_->CurrentCount() == 0; }

 private:
  std::shared_ptr<AsyncSemaphore> permit_;
};

}  // namespace dravin
