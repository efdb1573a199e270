#include "dravin/link/ws_transport.hpp"

#include <atomic>
#include <mutex>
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
  State(std::unique_ptr<ClientWebSocket> socket, std::int32_t maxMessageBytes, TimeProvider& time,
        KeepAliveSchedule schedule)
      : Socket(std::move(socket)), MaxMessageBytes(maxMessageBytes), Time(time), Schedule(schedule) {
    // Nothing reads or writes yet.
    Schedule.Pause(Time.MonotonicNow());
  }

  std::unique_ptr<ClientWebSocket> Socket;
  const std::int32_t MaxMessageBytes;
  TimeProvider& Time;
  AsyncGate SendLock;
  // The keep-alive's state and the reads and writes in progress, which
  // decide whether its time-out runs.
  std::mutex ScheduleMutex;
  KeepAliveSchedule Schedule;
  int Operations = 0;
  StopSource Lifetime;
  std::atomic<bool> Disposed{false};
  TaskHandle<void> KeepAlive;
  // The reader's own (one reader at a time).
  std::vector<std::uint8_t> ReceiveBuffer = std::vector<std::uint8_t>(ReceiveBufferBytes);
  bool Ended = false;
};

namespace {

using State = WsTransport::State;

// A read or a write in progress: while there is none, nothing can show the
// peer's pong, and the keep-alive's time-out stands still.
class Attending {
 public:
  explicit Attending(State& state) : state_(state) {
    std::lock_guard lock(state_.ScheduleMutex);
    if (state_.Operations++ == 0) state_.Schedule.Resume(state_.Time.MonotonicNow());
  }
  ~Attending() {
    std::lock_guard lock(state_.ScheduleMutex);
    if (--state_.Operations == 0) state_.Schedule.Pause(state_.Time.MonotonicNow());
  }
  Attending(const Attending&) = delete;
  Attending& operator=(const Attending&) = delete;

 private:
  State& state_;
};

// A failed ping needs no report here: the broken connection fails the
// pending receive, and an unanswered one is the schedule's business.
boost::asio::awaitable<void> PingOnce(std::shared_ptr<State> state, StopToken stop) {
  const Attending attending(*state);
  try {
    auto lease = co_await state->SendLock.EnterAsync(stop);
    co_await state->Socket->PingAsync(stop);
  } catch (...) {
  }
}

KeepAliveSchedule::Action Wake(State& state) {
  std::lock_guard lock(state.ScheduleMutex);
  return state.Schedule.OnWake(state.Time.MonotonicNow(), state.Socket->PongsReceived());
}

KeepAliveSchedule::TimePoint NextWake(State& state) {
  std::lock_guard lock(state.ScheduleMutex);
  return state.Schedule.NextWake();
}

boost::asio::awaitable<void> KeepAliveLoop(std::shared_ptr<State> state, StopToken stop) {
  try {
    for (;;) {
      co_await state->Time.DelayUntilAsync(NextWake(*state), stop);
      switch (Wake(*state)) {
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

// The close for a message over the limit. It waits its turn behind the
// sends, but not for ever: a stop, or the transport's disposal, drops the
// connection instead (the stop then reaches the caller).
boost::asio::awaitable<void> CloseFrameTooLarge(std::shared_ptr<State> state, StopToken stop) {
  const StopSource wait = StopSource::Linked({stop, state->Lifetime.Token()});
  AsyncGate::Lease lease;
  bool stopped = false;
  try {
    lease = co_await state->SendLock.EnterAsync(wait.Token());
  } catch (const OperationCanceledException&) {
    stopped = true;
  }
  if (stopped) {
    co_await state->Socket->AbortAsync(std::string(WsTransport::FrameTooLargeReason));
    if (stop.StopRequested()) ThrowOperationCanceled();
    co_return;
  }
  co_await state->Socket->CloseAsync(WsTransport::NormalClosure, std::string(WsTransport::FrameTooLargeReason),
                                     StopToken::None());
}

}  // namespace

WsTransport::WsTransport(std::unique_ptr<ClientWebSocket> socket, std::int32_t maxMessageBytes, TimeProvider& time,
                         KeepAliveOptions keepAlive) {
  if (!socket) throw ArgumentException("a WebSocket transport needs a socket");
  if (maxMessageBytes < 0) throw ArgumentOutOfRangeException("the largest message size must not be negative");
  KeepAliveSchedule schedule(time.MonotonicNow(), keepAlive.Interval, keepAlive.Timeout);
  state_ = std::make_shared<State>(std::move(socket), maxMessageBytes, time, schedule);
  state_->KeepAlive = Spawn(state_->Socket->Executor(), KeepAliveLoop(state_, state_->Lifetime.Token()));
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
  const Attending attending(*state);
  auto lease = co_await state->SendLock.EnterAsync(stop);
  if (state->Disposed) throw ObjectDisposedException(std::string(kDisposedMessage));
  co_await state->Socket->WriteAsync(std::move(frame), std::move(stop));
}

boost::asio::awaitable<std::optional<RpcFrame>> WsTransport::ReceiveAsync(StopToken stop) {
  auto state = state_;
  if (state->Ended) co_return std::nullopt;
  const Attending attending(*state);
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
      co_await CloseFrameTooLarge(state, stop);
      co_return std::nullopt;
    }
    message.insert(message.end(), state->ReceiveBuffer.begin(),
                   state->ReceiveBuffer.begin() + static_cast<std::ptrdiff_t>(part.Bytes));
    if (part.MessageDone) co_return RpcFrame(part.Text ? FrameKind::Text : FrameKind::Binary, std::move(message));
  }
}

boost::asio::awaitable<void> WsTransport::CloseAsync(std::string reason, StopToken stop) {
  auto state = state_;
  const Attending attending(*state);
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
