/*
 * Moves frames between two connected ends inside one process. The ends share a link that holds one
 * queue per side, the closed flag and the reason of the first close; each end pops from its own
 * queue and pushes to the other's. Both send forms finish in Deliver, which checks for an injected
 * failure and then pushes under the link's lock. Closing from either end completes both queues. A
 * second lock, one per end, guards the injected failure and the send hold.
 */
#include "support/memory_transport.hpp"

#include <limits>

#include "dravin/core/errors.hpp"

namespace dravin::testing {

using boost::asio::awaitable;

std::pair<std::shared_ptr<MemoryTransport>, std::shared_ptr<MemoryTransport>> MemoryTransport::CreatePair() {
  auto link = std::make_shared<Link>();
  // Deliver and FailReceive ignore what TryPush returns, so the queues get the largest limit there
  // is.
  for (auto& end : link->Ends) end = std::make_shared<Queue>(std::numeric_limits<std::size_t>::max());
  std::shared_ptr<MemoryTransport> first(new MemoryTransport(link, 0));
  std::shared_ptr<MemoryTransport> second(new MemoryTransport(link, 1));
  return {std::move(first), std::move(second)};
}

// Side 0 reads Ends[0] and writes Ends[1]; side 1 does the reverse. The queue initialisers read
// link_ and side_, so those two members must stay declared before them.
MemoryTransport::MemoryTransport(std::shared_ptr<Link> link, int side)
    : link_(std::move(link)), side_(side), inbound_(link_->Ends[side_]), outbound_(link_->Ends[1 - side_]) {}

void MemoryTransport::Deliver(RpcFrame frame) {
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    failure = sendFailure_;
  }
  if (failure) std::rethrow_exception(failure);
  {
    // Under the link's lock, so that no frame slips in after a close.
    std::lock_guard lock(link_->Mutex);
    if (link_->Closed) throw IoException(std::string(kMemoryTransportClosed));
    outbound_->TryPush(Item{std::move(frame), nullptr});
  }
  ++sent_;
}

awaitable<void> MemoryTransport::SendAsync(RpcFrame frame, StopToken stop) {
  stop.ThrowIfStopRequested();
  std::shared_ptr<AsyncEvent> hold;
  {
    std::lock_guard lock(mutex_);
    // The event is copied out so that no lock is held across the co_await, and so that it outlives
    // ReleaseSends dropping it.
    hold = sendHold_;
  }
  if (hold) co_await hold->WaitAsync(stop);
  // Failure and closure are tested after the wait, so a send held while the link closes throws.
  Deliver(std::move(frame));
}

void MemoryTransport::Send(RpcFrame frame) { Deliver(std::move(frame)); }

awaitable<std::optional<RpcFrame>> MemoryTransport::ReceiveAsync(StopToken stop) {
  ++receiveCalls_;
  std::optional<Item> item = co_await inbound_->PopAsync(std::move(stop));
  if (!item) co_return std::nullopt;
  if (item->Failure) std::rethrow_exception(item->Failure);
  co_return std::move(item->Frame);
}

std::optional<RpcFrame> MemoryTransport::TryReceive() {
  std::optional<Item> item = inbound_->TryPop();
  if (!item) return std::nullopt;
  if (item->Failure) std::rethrow_exception(item->Failure);
  return std::move(item->Frame);
}

std::vector<std::string> MemoryTransport::TakeTexts() {
  std::vector<std::string> texts;
  while (std::optional<RpcFrame> frame = TryReceive()) texts.emplace_back(frame->AsText());
  return texts;
}

void MemoryTransport::CloseLink(std::optional<std::string> reason) {
  std::lock_guard lock(link_->Mutex);
  // The first close wins; a later reason is dropped.
  if (link_->Closed) return;
  link_->Closed = true;
  link_->Reason = std::move(reason);
  for (auto& end : link_->Ends) end->Complete();
}

awaitable<void> MemoryTransport::CloseAsync(std::string reason, StopToken stop) {
  stop.ThrowIfStopRequested();
  CloseLink(std::move(reason));
  co_return;
}

awaitable<void> MemoryTransport::DisposeAsync() {
  disposed_ = true;
  // Wakes held senders, which would otherwise wait on until their stop.
  ReleaseSends();
  CloseLink(std::nullopt);
  co_return;
}

void MemoryTransport::FailReceive(std::exception_ptr failure) { inbound_->TryPush(Item{std::nullopt, failure}); }

void MemoryTransport::FailSends(std::exception_ptr failure) {
  std::lock_guard lock(mutex_);
  sendFailure_ = std::move(failure);
}

void MemoryTransport::HoldSends() {
  std::lock_guard lock(mutex_);
  // An existing event is kept, since replacing it would strand the senders already waiting on it.
  if (!sendHold_) sendHold_ = std::make_shared<AsyncEvent>();
}

void MemoryTransport::ReleaseSends() {
  std::shared_ptr<AsyncEvent> hold;
  {
    std::lock_guard lock(mutex_);
    hold = std::move(sendHold_);
  }
  if (hold) hold->Set();
}

std::optional<std::string> MemoryTransport::CloseReason() const {
  std::lock_guard lock(link_->Mutex);
  return link_->Reason;
}

bool MemoryTransport::IsClosed() const {
  std::lock_guard lock(link_->Mutex);
  return link_->Closed;
}

}  // namespace dravin::testing
