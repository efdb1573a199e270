#pragma once
// A client WebSocket whose far side a test plays by hand, for what loopback
// cannot make certain: reads take the parts the test queued, writes wait
// while the test holds them, and pongs are counted only when a read takes
// the part they came before (as Beast sees control frames only while it
// reads). Safe to use from several threads.

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "dravin/core/async_event.hpp"
#include "dravin/core/async_queue.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/link/client_web_socket.hpp"

namespace dravin::testing {

class FakeWebSocket final : public ClientWebSocket {
 public:
  // What the test keeps once a transport owns the socket.
  struct Wire {
    struct Incoming {
      std::vector<std::uint8_t> Bytes;
      bool MessageDone = true;
      bool Text = true;
      // Pongs the peer sent before this part.
      std::uint64_t PongsBefore = 0;
    };

    AsyncQueue<Incoming> Reads{std::numeric_limits<std::size_t>::max()};
    std::atomic<std::uint64_t> Pongs{0};
    std::atomic<int> Pings{0};
    std::atomic<int> ReadCalls{0};
    std::atomic<int> PartsRead{0};
    // Writes (pings included) that found the writes held.
    std::atomic<int> WritesHeld{0};

    mutable std::mutex Mutex;
    std::shared_ptr<AsyncEvent> WriteHold;
    std::vector<RpcFrame> Written;
    std::vector<std::string> Closes;
    std::optional<std::string> AbortReason;

    void Queue(Incoming part) { Reads.TryPush(std::move(part)); }
    void QueueText(std::string_view text, std::uint64_t pongsBefore = 0) {
      Queue({std::vector<std::uint8_t>(text.begin(), text.end()), true, true, pongsBefore});
    }
    // Writes wait from now on until ReleaseWrites.
    void HoldWrites() {
      std::lock_guard lock(Mutex);
      if (!WriteHold) WriteHold = std::make_shared<AsyncEvent>();
    }
    void ReleaseWrites() {
      std::shared_ptr<AsyncEvent> hold;
      {
        std::lock_guard lock(Mutex);
        hold = std::move(WriteHold);
      }
      if (hold) hold->Set();
    }
    std::optional<std::string> Aborted() const {
      std::lock_guard lock(Mutex);
      return AbortReason;
    }
    std::vector<std::string> CloseReasons() const {
      std::lock_guard lock(Mutex);
      return Closes;
    }
  };

  explicit FakeWebSocket(boost::asio::any_io_executor executor, std::shared_ptr<Wire> wire)
      : executor_(std::move(executor)), wire_(std::move(wire)) {}

  boost::asio::any_io_executor Executor() const override { return executor_; }

  boost::asio::awaitable<ReadPart> ReadSomeAsync(std::span<std::uint8_t> buffer, StopToken stop) override {
    auto wire = wire_;
    ++wire->ReadCalls;
    ThrowIfAborted(*wire);
    std::optional<Wire::Incoming> part = co_await wire->Reads.PopAsync(std::move(stop));
    ThrowIfAborted(*wire);
    ReadPart read;
    if (!part) {
      read.Closed = true;
      co_return read;
    }
    wire->Pongs += part->PongsBefore;
    ++wire->PartsRead;
    // The test queues parts no larger than the transport's buffer.
    std::memcpy(buffer.data(), part->Bytes.data(), part->Bytes.size());
    read.Bytes = part->Bytes.size();
    read.MessageDone = part->MessageDone;
    read.Text = part->Text;
    co_return read;
  }

  boost::asio::awaitable<void> WriteAsync(RpcFrame message, StopToken stop) override {
    auto wire = wire_;
    co_await HoldAsync(*wire, std::move(stop));
    std::lock_guard lock(wire->Mutex);
    wire->Written.push_back(std::move(message));
  }

  boost::asio::awaitable<void> PingAsync(StopToken stop) override {
    auto wire = wire_;
    co_await HoldAsync(*wire, std::move(stop));
    ++wire->Pings;
  }

  boost::asio::awaitable<void> CloseAsync(std::uint16_t, std::string reason, StopToken) override {
    std::lock_guard lock(wire_->Mutex);
    if (!wire_->AbortReason) wire_->Closes.push_back(std::move(reason));
    co_return;
  }

  boost::asio::awaitable<void> AbortAsync(std::string reason) override {
    {
      std::lock_guard lock(wire_->Mutex);
      if (!wire_->AbortReason) wire_->AbortReason = std::move(reason);
    }
    // Pending reads and writes end, and fail on the abort.
    wire_->Reads.Complete();
    wire_->ReleaseWrites();
    co_return;
  }

  std::uint64_t PongsReceived() const noexcept override { return wire_->Pongs.load(); }

 private:
  static void ThrowIfAborted(const Wire& wire) {
    if (auto reason = wire.Aborted()) throw WebSocketException(*reason);
  }

  static boost::asio::awaitable<void> HoldAsync(Wire& wire, StopToken stop) {
    ThrowIfAborted(wire);
    std::shared_ptr<AsyncEvent> hold;
    {
      std::lock_guard lock(wire.Mutex);
      hold = wire.WriteHold;
    }
    if (hold) {
      ++wire.WritesHeld;
      co_await hold->WaitAsync(std::move(stop));
    }
    ThrowIfAborted(wire);
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Wire> wire_;
};

}  // namespace dravin::testing
