/*
 * Builds the gate on a semaphore with a single permit, which a lease shares and gives back when it
 * leaves.
 */
#include "dravin/core/async_gate.hpp"

namespace dravin {

AsyncGate::Lease& AsyncGate::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Leave();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

void AsyncGate::Lease::Leave() noexcept {
  // Moving the pointer out first empties the lease, so a second Leave, or the destructor after
  // one, releases nothing.
  if (auto gate = std::move(gate_)) gate->Release();
}

AsyncGate::AsyncGate() : permit_(std::make_shared<AsyncSemaphore>(1, 1)) {}

boost::asio::awaitable<AsyncGate::Lease> AsyncGate::EnterAsync(StopToken token) {
  auto permit = permit_;
  co_await permit->WaitAsync(std::move(token));
  co_return Lease(std::move(permit));
}

std::optional<AsyncGate::Lease> AsyncGate::TryEnter() {
  if (!permit_->TryWait()) return std::nullopt;
  return Lease(permit_);
}

}  // namespace dravin
