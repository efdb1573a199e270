#pragma once
// Two connected in-memory transports: what one end sends, the other
// receives, in order. Tests drive the far end either with the transport
// interface (from coroutines) or with the plain helpers (Send, TryReceive)
// from the test thread. Safe to use from several threads.
//
// Closing either end (with a reason or by disposal) ends both directions:
// frames already sent are still received, then each end receives none, and
// later sends fail with IoException.

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravin/core/async_event.hpp"
#include "dravin/core/async_queue.hpp"
#include "dravin/rpc/rpc_message.hpp"
#include "dravin/rpc/rpc_transport.hpp"

namespace dravin::testing {

inline constexpr std::string_view kMemoryTransportClosed = "the in-memory connection is closed";

class MemoryTransport final : public IRpcTransport {
 public:
  // The two ends of one connection.
  static std::pair<std::shared_ptr<MemoryTransport>, std::shared_ptr<MemoryTransport>> CreatePair();

  boost::asio::awaitable<void> SendAsync(RpcFrame frame, StopToken stop) override;
  boost::asio::awaitable<std::optional<RpcFrame>> ReceiveAsync(StopToken stop) override;
  boost::asio::awaitable<void> CloseAsync(std::string reason, StopToken stop) override;
  boost::asio::awaitable<void> DisposeAsync() override;

  // Plain forms for the test thread. Send throws IoException once closed.
  void Send(RpcFrame frame);
  void SendText(std::string_view utf8) { Send(RpcFrame::Text(utf8)); }
  // A frame already delivered to this end and not yet received.
  std::optional<RpcFrame> TryReceive();
  // Every such frame, as text.
  std::vector<std::string> TakeTexts();

  // The pending (or next) receive of this end fails with `failure`, after
  // the frames delivered before it.
  void FailReceive(std::exception_ptr failure);
  // Every later send of this end fails with `failure`.
  void FailSends(std::exception_ptr failure);
  // Later sends of this end wait until ReleaseSends (or their stop).
  void HoldSends();
  void ReleaseSends();

  // The reason of the first close of either end; none while open or when
  // the connection was only disposed.
  std::optional<std::string> CloseReason() const;
  bool IsClosed() const;
  bool IsDisposed() const { return disposed_.load(); }
  // Frames delivered to this end and not yet received.
  std::size_t Queued() const { return inbound_->Count(); }
  // Calls of ReceiveAsync made on this end so far.
  std::size_t ReceiveCalls() const { return receiveCalls_.load(); }
  // Frames this end has sent.
  std::size_t SentCount() const { return sent_.load(); }

 private:
  struct Item {
    std::optional<RpcFrame> Frame;
    std::exception_ptr Failure;
  };
  using Queue = AsyncQueue<Item>;
  struct Link {
    mutable std::mutex Mutex;
    bool Closed = false;
    std::optional<std::string> Reason;
    std::shared_ptr<Queue> Ends[2];
  };

  MemoryTransport(std::shared_ptr<Link> link, int side);
  void Deliver(RpcFrame frame);
  void CloseLink(std::optional<std::string> reason);

  std::shared_ptr<Link> link_;
  int side_;
  std::shared_ptr<Queue> inbound_;
  std::shared_ptr<Queue> outbound_;

  mutable std::mutex mutex_;
  std::exception_ptr sendFailure_;
  std::shared_ptr<AsyncEvent> sendHold_;

  std::atomic<bool> disposed_{false};
  std::atomic<std::size_t> receiveCalls_{0};
  std::atomic<std::size_t> sent_{0};
};

}  // namespace dravin::testing
