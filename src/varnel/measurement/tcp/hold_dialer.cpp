#include "varnel/measurement/tcp/hold_dialer.hpp"

#include <algorithm>
#include <array>

#include "dravin/core/errors.hpp"
#include "dravin/core/periodic_timer.hpp"
#include "varnel/measurement/tcp/connection_tasks.hpp"
#include "varnel/measurement/tcp/link_failures.hpp"
#include "varnel/protocol/kinds.hpp"
#include "varnel/protocol/tcp_wire.hpp"

namespace varnel {

namespace {

std::shared_ptr<const StreamSpec> HoldStream(const KindSpec& kind) { return kind.RequiredStream(stream_names::Hold); }

}  // namespace

HoldDialer::HoldDialer(std::shared_ptr<const BlockEnv> env, BlockSpec spec, dravin::Backoff::RandomSource random)
    : BlockBase(std::move(env), std::move(spec)),
      log_(HoldStream(Spec().Kind()), Side::Probe, LogCapacity),
      ts_(log_.Store().ColumnIndex("ts")),
      event_(log_.Store().ColumnIndex("event")),
      lifetime_(log_.Store().ColumnIndex("lifetime_ms")),
      random_(std::move(random)),
      heartbeatS_(Spec().Params().GetInt(param_names::HeartbeatS)) {}

void HoldDialer::Record(std::uint8_t event, std::int64_t ts, std::int64_t connectedAt) {
  log_.Store().AppendCells(
      {{ts_, ts}, {event_, event}, {lifetime_, std::max<std::int64_t>(0, (ts - connectedAt) / 1000)}});
}

std::int32_t HoldDialer::Flush(std::int32_t, std::int64_t) {
  std::optional<RawStream> rows = log_.Take(DriverLog::Ready(), false);
  if (!rows) return 0;
  Emit(std::move(*rows), "ts");
  return 1;
}

boost::asio::awaitable<void> HoldDialer::RunAsync(dravin::StopToken token) {
  auto self = SharedFrom(this);
  dravin::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(30), random_);
  while (!token.StopRequested()) {
    bool connected = false;
    std::int64_t connectedAt = 0;
    std::exception_ptr failure;
    try {
      std::shared_ptr<TcpLink> link = co_await TcpLink::OpenWithinAsync(EnvPtr(), Spec().Port(), true, Spec().Key(),
                                                                        true, TcpLink::OpeningLimit, token);
      connectedAt = Env().Clock.NowUs();
      connected = true;
      backoff.Reset();
      Record(EventConnected, connectedAt, connectedAt);
      try {
        co_await HoldAsync(link, connectedAt, token);
      } catch (...) {
        failure = std::current_exception();
      }
      link->Dispose();
    } catch (...) {
      failure = std::current_exception();
    }
    // However the stop reached the connection (a read or wait it cut, or
    // the reader finding it between two messages and ending without a
    // failure), a stop while connected is the stopped row, not a reset.
    if (token.StopRequested() &&
        (!failure || link_failures::IsCancellation(failure) || link_failures::IsRetried(failure))) {
      if (connected) Record(EventStopped, Env().Clock.NowUs(), connectedAt);
      co_return;
    }
    if (failure) {
      if (!link_failures::IsRetried(failure)) std::rethrow_exception(failure);
      if (connected) Record(EventReset, Env().Clock.NowUs(), connectedAt);
    }
    try {
      co_await Env().Clock.Time().DelayAsync(backoff.NextDelay(), token);
    } catch (const dravin::OperationCanceledException&) {
      co_return;
    }
  }
}

boost::asio::awaitable<void> HoldDialer::HoldAsync(std::shared_ptr<TcpLink> link, std::int64_t connectedAt,
                                                   dravin::StopToken token) {
  auto self = SharedFrom(this);
  ConnectionTasks tasks(token);
  tasks.Start(
      link->Executor(),
      [self, link, connectedAt](dravin::StopToken t) { return self->ReadAsync(link, connectedAt, t); }, true);
  tasks.Start(link->Executor(), [self, link](dravin::StopToken t) { return self->WriteAsync(link, t); }, true);
  co_await tasks.WaitFirstAsync();
  co_await tasks.JoinAsync();

  const int first = tasks.First();
  std::exception_ptr outcome = tasks.Error(static_cast<std::size_t>(first));
  if (!outcome && !token.StopRequested()) {
    outcome = std::make_exception_ptr(dravin::IoException(PeerClosedMessage));
  }
  for (std::size_t task = 0; task < 2; ++task) {
    if (static_cast<int>(task) == first) continue;
    const std::exception_ptr error = tasks.Error(task);
    if (error && !link_failures::IsConnectionEnd(error)) std::rethrow_exception(error);
  }
  if (outcome) std::rethrow_exception(outcome);
}

boost::asio::awaitable<void> HoldDialer::ReadAsync(std::shared_ptr<TcpLink> link, std::int64_t connectedAt,
                                                   dravin::StopToken token) {
  TcpWire::ReadBuffer buffer(256);
  std::vector<std::uint8_t> payload;
  while (!token.StopRequested()) {
    if (!co_await TcpWire::ReadMessageAsync(link->Stream(), buffer, payload, token)) co_return;
    Record(EventMessage, Env().Clock.NowUs(), connectedAt);
  }
}

boost::asio::awaitable<void> HoldDialer::WriteAsync(std::shared_ptr<TcpLink> link, dravin::StopToken token) {
  std::array<std::uint8_t, TcpWire::StampSize> buffer{};
  std::int32_t number = 0;
  dravin::PeriodicTimer timer(Env().Clock.Time(), std::chrono::seconds(heartbeatS_));
  for (;;) {
    co_await timer.WaitForNextTickAsync(token);
    TcpWire::WriteStamp(buffer, number, Env().Clock.NowUs());
    ++number;
    co_await TcpWire::WriteMessageAsync(link->Stream(), buffer, token);
  }
}

}  // namespace varnel
