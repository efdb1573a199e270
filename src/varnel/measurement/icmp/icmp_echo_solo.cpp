/*
 * Sends ICMP echoes one at a time and records each as a row of the "msg" stream. RunAsync wraps
 * LoopAsync, which waits for an echo, hands its times to WriteRow, then sleeps out the rest of the
 * interval. Flush may run meanwhile from another task, so it and WriteRow share rowMutex_, and
 * Emit ships what Flush took.
 */
#include "varnel/measurement/icmp/icmp_echo_solo.hpp"

#include <boost/asio/this_coro.hpp>

#include "dravin/core/errors.hpp"
#include "varnel/measurement/icmp/icmp_echo.hpp"
#include "varnel/protocol/kinds.hpp"

namespace varnel {

namespace {

std::shared_ptr<const StreamSpec> MsgStream(const BlockSpec& spec) { return spec.Kind().RequiredStream(stream_names::Msg); }

}  // namespace

// The base gets a copy of `spec`, not a move, because MsgStream still reads it afterwards. The
// column indexes come from log_, which must therefore stay declared before them.
IcmpEchoSolo::IcmpEchoSolo(std::shared_ptr<const BlockEnv> env, BlockSpec spec)
    : BlockBase(std::move(env), spec),
      log_(MsgStream(spec), Side::Probe, LogCapacity),
      seq_(log_.Store().ColumnIndex("seq")),
      size_(log_.Store().ColumnIndex("size")),
      t1_(log_.Store().ColumnIndex("t1")),
      t4_(log_.Store().ColumnIndex("t4")) {}

// A size of 64 gives 36 zero bytes; 28 or less gives an empty payload.
std::vector<std::uint8_t> IcmpEchoSolo::Payload(std::int64_t size) {
  return std::vector<std::uint8_t>(size > HeaderBytes ? static_cast<std::size_t>(size - HeaderBytes) : 0, 0);
}

boost::asio::awaitable<void> IcmpEchoSolo::RunAsync(dravin::StopToken token) {
  // Holds the block, and so its environment, while the coroutine is suspended.
  auto self = SharedFrom(this);
  try {
    co_await LoopAsync(token);
  } catch (const dravin::OperationCanceledException&) {
    // The block's stop, or one that reached it through the echo: its end.
  } catch (const dravin::PlatformNotSupportedException&) {
    Env().Log->Warn(icmp_echo_texts::PermissionUnavailable,
                    {{std::string(icmp_echo_texts::HintField), icmp_echo_texts::Hint}});
    // Rethrown so that the run ends as a failure, unlike the cancellation above.
    throw;
  }
}

boost::asio::awaitable<void> IcmpEchoSolo::LoopAsync(dravin::StopToken token) {
  const std::int64_t size = Spec().Params().GetInt(param_names::Size);
  const std::int64_t interval = IntervalTicks(Spec().Params().GetInt(param_names::RateHz));
  const std::vector<std::uint8_t> payload = Payload(size);
  const MonoClock& clock = Env().Clock;
  const boost::asio::ip::address target = Env().PeerAddress;
  const std::shared_ptr<IcmpEcho> echo = IcmpEcho::Open(co_await boost::asio::this_coro::executor, target.is_v6());

  while (!token.StopRequested()) {
    const std::int64_t t1 = clock.NowUs();
    const IcmpEcho::Status status = co_await echo->EchoAsync(target, ReplyTimeout, clock.Time(), payload, token);
    const std::optional<std::int64_t> t4 =
        status == IcmpEcho::Status::Success ? std::optional<std::int64_t>(clock.NowUs()) : std::nullopt;

    WriteRow(size, t1, t4);

    // Start to start; a slow reply eats into the wait, and missed slots
    // are not made up.
    const std::int64_t remaining = interval - (clock.NowUs() - t1) * 10;
    // Ticks are 100 ns, hence the factors 10 and 100. At 4 Hz the interval is 2,500,000; a 30 ms
    // echo uses 300,000 and leaves 220 ms to wait. After a 2 s time-out the remainder is negative
    // and the next request goes at once.
    if (remaining >= 1) co_await clock.Time().DelayAsync(std::chrono::nanoseconds(remaining * 100), token);
  }
}

void IcmpEchoSolo::WriteRow(std::int64_t size, std::int64_t t1, std::optional<std::int64_t> t4) {
  std::lock_guard lock(rowMutex_);
  RowStore& store = log_.Store();
  const std::int64_t seq = store.Append();
  store.Set(seq, seq_, seq);
  store.Set(seq, size_, size);
  store.Set(seq, t1_, t1);
  if (t4) store.Set(seq, t4_, *t4);
}

std::int32_t IcmpEchoSolo::Flush(std::int32_t, std::int64_t) {
  std::optional<RawStream> rows;
  {
    std::lock_guard lock(rowMutex_);
    rows = log_.Take({}, true);
  }
  if (!rows) return 0;
  // Runs after the lock is released, so shipping never holds up WriteRow.
  Emit(std::move(*rows), "t1");
  return 1;
}

}  // namespace varnel
