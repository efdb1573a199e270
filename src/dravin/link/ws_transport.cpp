#include "dravin/link/ws_transport.hpp"

#include <atomic>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "dravin/core/async_gate.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/link/keep_alive_schedule.hpp"

namespace dravin {
namespace {

constexpr std::string_view kDisposedMessage = "the WebSocket transport was disposed";

}  // namespace

struct WsTransport::State {
  State(std::unique_ptr<ClientWebSocket> socket, std::int32_t maxMessageBytes, TimeProvider& time)
      : Socket(std::move(socket)), MaxMessageBytes(maxMessageBytes), Time(time) {}

  std::unique_ptr<ClientWebSocket> Socket;
  const std::int32_t MaxMessageBytes;
  TimeProvider& Time;
  AsyncGate SendLock;
  StopSource Lifetime;
  std::atomic<bool> Disposed{false};
  TaskHandle<void> KeepAlive;
  // The reader's own (one reader at a time).
  std::vector<std::uint8_t> ReceiveBuffer = std::vector<std::uint8_t>(ReceiveBufferBytes);
  bool Ended = false;
};

namespace {

using State = WsTransport::State;

// A failed ping needs no report here: the broken connection fails the
// pending receive, and an unanswered one is the schedule's business.
boost::asio::awaitable<void> PingOnce(std::shared_ptr<State> state, StopToken stop) {
  try {
    auto lease = co_await state->SendLock.EnterAsync(stop);
    co_await state->Socket->PingAsync(stop);
  } catch (...) {
  }
}

boost::asio::awaitable<void> KeepAliveLoop(std::shared_ptr<State> state, KeepAliveSchedule schedule,
                                           StopToken stop) {
  try {
    for (;;) {
      co_await state->Time.DelayUntilAsync(schedule.NextWake(), stop);
      switch (schedule.OnWake(state->Time.MonotonicNow(), state->Socket->PongsReceived())) {
        case KeepAliveSchedule::Action::Wait:
          break;
        case KeepAliveSchedule::Action::Ping:
          // Apart from this loop, so that a ping stuck behind a slow send
          // cannot hold back the deadline.
          boost::asio::co_spawn(state->Socket->Executor(), PingOnce(state, stop), boost::asio::detached);
          break;
        case KeepAliveSchedule::Action::Expire:
          co_await state->Socket->AbortAsync(std::string(WsTransport::KeepAliveTimeoutMessage));
          co_return;
      }
    }
  } catch (const OperationCanceledException&) {
    // Disposed.
  } catch (const ObjectDisposedException&) {
    // The time source went first.
  }
}

}  // namespace

WsTransport::WsTransport(std::unique_ptr<ClientWebSocket> socket, std::int32_t maxMessageBytes, TimeProvider& time,
                         KeepAliveOptions keepAlive) {
  if (!socket) throw ArgumentException("a WebSocket transport needs a socket");
  if (maxMessageBytes < 0) throw ArgumentOutOfRangeException("the largest message size must not be negative");
  KeepAliveSchedule schedule(time.MonotonicNow(), keepAlive.Interval, keepAlive.Timeout);
  state_ = std::make_shared<State>(std::move(socket), maxMessageBytes, time);
  state_->KeepAlive =
      Spawn(state_->Socket->Executor(), KeepAliveLoop(state_, schedule, state_->Lifetime.Token()));
}

WsTransport::~WsTransport() {
  state_->Lifetime.RequestStop();
  if (!state_->Disposed.exchange(true)) {
    boost::asio::co_spawn(state_->Socket->Executor(), state_->Socket->AbortAsync(std::string(kDisposedMessage)),
                          [state = state_](std::exception_ptr) {});
  }
}

std::int32_t WsTransport::MaxMessageBytes() const noexcept { return state_->MaxMessageBytes; }

ClientWebSocket& WsTransport::Socket() noexcept { return *state_->Socket; }

boost::asio::awaitable<void> WsTransport::SendAsync(RpcFrame frame, StopToken stop) {
  auto state = state_;
  auto lease = co_await state->SendLock.EnterAsync(stop);
  if (state->Disposed) throw ObjectDisposedException(std::string(kDisposedMessage));
  co_await state->Socket->WriteAsync(std::move(frame), std::move(stop));
}

boost::asio::awaitable<std::optional<RpcFrame>> WsTransport::ReceiveAsync(StopToken stop) {
  auto state = state_;
  if (state->Ended) co_return std::nullopt;
  RpcFrame::Buffer message;
  const auto limit = static_cast<std::size_t>(state->MaxMessageBytes);
  for (;;) {
    const ClientWebSocket::ReadPart part = co_await state->Socket->ReadSomeAsync(state->ReceiveBuffer, stop);
    if (part.Closed) {
      state->Ended = true;
      co_return std::nullopt;
    }
    if (part.Bytes > limit - message.size()) {
      state->Ended = true;
      auto lease = co_await state->SendLock.EnterAsync();
      co_await state->Socket->CloseAsync(NormalClosure, std::string(FrameTooLargeReason), StopToken::None());
      co_return std::nullopt;
    }
    message.insert(message.end(), state->ReceiveBuffer.begin(),
                   state->ReceiveBuffer.begin() + static_cast<std::ptrdiff_t>(part.Bytes));
    if (part.MessageDone) co_return RpcFrame(part.Text ? FrameKind::Text : FrameKind::Binary, std::move(message));
  }
}

boost::asio::awaitable<void> WsTransport::CloseAsync(std::string reason, StopToken stop) {
  auto state = state_;
  auto lease = co_await state->SendLock.EnterAsync(stop);
  if (state->Disposed) co_return;
  co_await state->Socket->CloseAsync(NormalClosure, std::move(reason), std::move(stop));
}

boost::asio::awaitable<void> WsTransport::DisposeAsync() {
  auto state = state_;
  if (state->Disposed.exchange(true)) co_return;
  state->Lifetime.RequestStop();
  co_await state->Socket->AbortAsync(std::string(kDisposedMessage));
  try {
    co_await state->KeepAlive.WaitAsync();
  } catch (...) {
  }
}

}  // namespace dravin
