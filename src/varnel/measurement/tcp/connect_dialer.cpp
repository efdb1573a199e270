#include "varnel/measurement/tcp/connect_dialer.hpp"

#include <exception>

#include "dravin/core/errors.hpp"
#include "varnel/measurement/tcp/tcp_link.hpp"
#include "varnel/protocol/kinds.hpp"

namespace varnel {

namespace {

std::shared_ptr<const StreamSpec> ConnStream(const BlockSpec& spec) { return spec.Kind().RequiredStream(stream_names::Conn); }

}  // namespace

ConnectDialer::ConnectDialer(std::shared_ptr<const BlockEnv> env, BlockSpec spec)
    : BlockBase(std::move(env), spec),
      log_(ConnStream(spec), Side::Probe, LogCapacity),
      attempt_(log_.Store().ColumnIndex("attempt")),
      ts_(log_.Store().ColumnIndex("ts")),
      tcpUs_(log_.Store().ColumnIndex("tcp_us")),
      tlsUs_(log_.Store().ColumnIndex("tls_us")),
      outcome_(log_.Store().ColumnIndex("outcome")) {}

boost::asio::awaitable<void> ConnectDialer::RunAsync(dravin::StopToken token) {
  auto self = SharedFrom(this);
  const std::int64_t interval = IntervalTicks(Spec().Params().GetInt(param_names::PerMinute));
  const std::chrono::milliseconds limit(Spec().Params().GetInt(param_names::TimeoutMs));
  const bool tls = Spec().Params().GetBool(param_names::Tls);
  const MonoClock& clock = Env().Clock;
  try {
    while (!token.StopRequested()) {
      const std::int64_t started = clock.NowUs();
      co_await AttemptAsync(tls, limit, started, token);
      // Start to start: a slow attempt eats into the wait, and missed
      // slots are not made up.
      const std::int64_t remaining = interval - (clock.NowUs() - started) * 10;
      if (remaining > 0) co_await clock.Time().DelayAsync(std::chrono::nanoseconds(remaining * 100), token);
    }
  } catch (const dravin::OperationCanceledException&) {
    // The block's stop: its normal end.
  }
}

boost::asio::awaitable<void> ConnectDialer::AttemptAsync(bool tls, std::chrono::milliseconds limit,
                                                         std::int64_t started, dravin::StopToken token) {
  std::int64_t tcpUs = 0;
  std::optional<std::int64_t> tlsUs;
  std::exception_ptr failure;
  // The attempt's time limit is undone when the opening ends, before the
  // row: nothing of this attempt outlives it.
  try {
    const std::shared_ptr<TcpLink> link =
        co_await TcpLink::OpenWithinAsync(EnvPtr(), Spec().Port(), tls, Spec().Key(), false, limit, token);
    tcpUs = link->TcpUs();
    tlsUs = link->TlsUs();
    link->Dispose();
  } catch (...) {
    failure = std::current_exception();
  }

  ConnectOutcome outcome = ConnectOutcome::Connected;
  if (failure) {
    const std::optional<ConnectOutcome> judged = ClassifyConnectFailure(failure, token.StopRequested());
    if (!judged) std::rethrow_exception(failure);
    outcome = *judged;
  }
  WriteRow(started, outcome, tcpUs, tlsUs);
}

void ConnectDialer::WriteRow(std::int64_t started, ConnectOutcome outcome, std::int64_t tcpUs,
                             std::optional<std::int64_t> tlsUs) {
  std::lock_guard lock(rowMutex_);
  RowStore& store = log_.Store();
  const std::int64_t seq = store.Append();
  store.Set(seq, attempt_, seq);
  store.Set(seq, ts_, started);
  store.Set(seq, outcome_, static_cast<std::int64_t>(outcome));
  if (outcome == ConnectOutcome::Connected) {
    store.Set(seq, tcpUs_, tcpUs);
    if (tlsUs) store.Set(seq, tlsUs_, *tlsUs);
  }
}

std::int32_t ConnectDialer::Flush(std::int32_t, std::int64_t) {
  std::optional<RawStream> rows;
  {
    std::lock_guard lock(rowMutex_);
    rows = log_.Take({}, true);
  }
  if (!rows) return 0;
  Emit(std::move(*rows), "ts");
  return 1;
}

boost::asio::awaitable<void> IdleListener::RunAsync(dravin::StopToken token) {
  co_await WaitUntilCancelledAsync(std::move(token));
}

}  // namespace varnel
