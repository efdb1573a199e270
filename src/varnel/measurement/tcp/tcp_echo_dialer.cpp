/*
 * Measures round trips by matching stamped requests with their echoes over one connection at a
 * time. RunAsync loops through open, exchange, dispose and wait, while ExchangeAsync runs the
 * reader, writer and sampler and joins them before judging their errors. The writer adds a row and
 * sends its sequence number; the reader completes the row whose number comes back. Both work on
 * rows_, which belongs to the block and so outlasts each connection, and Flush drains it together
 * with the sampler's store.
 */
#include "varnel/measurement/tcp/tcp_echo_dialer.hpp"

#include <algorithm>
#include <vector>

#include "dravin/core/periodic_timer.hpp"
#include "varnel/measurement/tcp/connection_tasks.hpp"
#include "varnel/measurement/tcp/link_failures.hpp"
#include "varnel/protocol/kinds.hpp"
#include "varnel/protocol/tcp_wire.hpp"

namespace varnel {

namespace {
// These indexes follow the order of the Start calls in ExchangeAsync; reordering those calls would
// attribute errors to the wrong task.
constexpr std::size_t kReader = 0;
constexpr std::size_t kWriter = 1;
constexpr std::size_t kSampler = 2;
}  // namespace

TcpEchoDialer::TcpEchoDialer(std::shared_ptr<const BlockEnv> env, BlockSpec spec,
                             dravin::Backoff::RandomSource random)
    : BlockBase(std::move(env), std::move(spec)),
      rows_(Spec().Kind(), EchoRows::TcpEcho),
      tcpInfo_(Env().Clock, Spec().Kind(), Side::Probe),
      random_(std::move(random)),
      rateHz_(static_cast<std::int32_t>(Spec().Params().GetInt(param_names::RateHz))),
      min_(static_cast<std::int32_t>(Spec().Params().GetInt(param_names::Min))),
      max_(static_cast<std::int32_t>(Spec().Params().GetInt(param_names::Max))),
      tcpInfoMs_(static_cast<std::int32_t>(Spec().Params().GetInt(param_names::TcpInfoMs))),
      tls_(Spec().Params().GetBool(param_names::Tls)),
      sizes_(std::random_device{}()) {}

std::int32_t TcpEchoDialer::DrawSize(std::int32_t min, std::int32_t max, std::mt19937& random) {
  // The distribution requires its lower bound not to exceed the upper, so min 200 with max 100
  // skips it and yields 200.
  std::int32_t n = min >= max ? min : std::uniform_int_distribution<std::int32_t>(min, max)(random);
  return std::max<std::int32_t>(n, static_cast<std::int32_t>(TcpWire::StampSize));
}

boost::asio::awaitable<void> TcpEchoDialer::RunAsync(dravin::StopToken token) {
  auto self = SharedFrom(this);
  dravin::Backoff backoff(BackoffInitial, BackoffMaximum, random_);
  while (!token.StopRequested()) {
    std::exception_ptr failure;
    try {
      std::shared_ptr<TcpLink> link =
          co_await TcpLink::OpenWithinAsync(EnvPtr(), Spec().Port(), tls_, Spec().Key(), true, TcpLink::OpeningLimit,
                                            token);
      // Reset once the link is open, so earlier failed attempts do not lengthen the wait that
      // follows this connection.
      backoff.Reset();
      // The inner try lets the link be disposed after a failed exchange as well as a clean one.
      try {
        co_await ExchangeAsync(link, token);
      } catch (...) {
        failure = std::current_exception();
      }
      link->Dispose();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A cancellation counts as a normal end only when this block was told to stop; otherwise it
      // must pass the retry test below like other failures.
      if (link_failures::IsCancellation(failure) && token.StopRequested()) co_return;
      if (!link_failures::IsRetried(failure)) std::rethrow_exception(failure);
    }
    try {
      co_await Env().Clock.Time().DelayAsync(backoff.NextDelay(), token);
    } catch (const dravin::OperationCanceledException&) {
      co_return;
    }
  }
}

boost::asio::awaitable<void> TcpEchoDialer::ExchangeAsync(std::shared_ptr<TcpLink> link, dravin::StopToken token) {
  auto self = SharedFrom(this);
  ConnectionTasks tasks(token);
  tasks.Start(link->Executor(), [self, link](dravin::StopToken t) { return self->ReadRepliesAsync(link, t); }, true);
  tasks.Start(link->Executor(), [self, link](dravin::StopToken t) { return self->WriteRequestsAsync(link, t); },
              true);
  const int handle = static_cast<int>(link->Socket().native_handle());
  const auto interval = std::chrono::milliseconds(tcpInfoMs_);
  tasks.Start(
      link->Executor(), [self, link, handle, interval](dravin::StopToken t) {
        return self->tcpInfo_.RunAsync(handle, interval, t);
      },
      false);
  co_await tasks.WaitFirstAsync();
  // Joining comes before the errors are read, so that no task is still using the link when
  // RunAsync disposes of it.
  co_await tasks.JoinAsync();
  // Errors that merely mean the connection ended are dropped; of the others, the reader's is
  // reported before the writer's and the sampler's.
  for (const std::size_t task : {kReader, kWriter, kSampler}) {
    const std::exception_ptr error = tasks.Error(task);
    if (error && !link_failures::IsConnectionEnd(error)) std::rethrow_exception(error);
  }
}

boost::asio::awaitable<void> TcpEchoDialer::WriteRequestsAsync(std::shared_ptr<TcpLink> link,
                                                               dravin::StopToken token) {
  // Sized for the largest result of DrawSize, which is min_ when that exceeds max_, so the buffer
  // is never reallocated while sending.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
      std::max({min_, max_, static_cast<std::int32_t>(TcpWire::StampSize)})));
  // The period in 100 ns units, truncated.
  const std::chrono::nanoseconds period((10'000'000 / rateHz_) * 100);
  // At 3 Hz the division leaves 3,333,333 units, a period of 333,333,300 ns.
  dravin::PeriodicTimer timer(Env().Clock.Time(), period);
  for (;;) {
    co_await timer.WaitForNextTickAsync(token);
    const std::int32_t n = DrawSize(min_, max_, sizes_);
    const std::int64_t t1 = Env().Clock.NowUs();
    // The row exists before the message leaves, so even the fastest echo finds it.
    const std::uint32_t seq = rows_.Add(n, t1);
    const auto message = std::span(buffer).first(static_cast<std::size_t>(n));
    TcpWire::WriteStamp(message, static_cast<std::int32_t>(seq), t1);
    co_await TcpWire::WriteMessageAsync(link->Stream(), message, token);
  }
}

boost::asio::awaitable<void> TcpEchoDialer::ReadRepliesAsync(std::shared_ptr<TcpLink> link,
                                                             dravin::StopToken token) {
  TcpWire::ReadBuffer buffer;
  std::vector<std::uint8_t> payload;
  while (!token.StopRequested()) {
    if (!co_await TcpWire::ReadMessageAsync(link->Stream(), buffer, payload, token)) co_return;
    // Taken before the payload is parsed, to keep that work out of the measured time.
    const std::int64_t t4 = Env().Clock.NowUs();
    std::int32_t seq = 0;
    std::int64_t echoedT1 = 0;
    // A message without a readable stamp completes no row, and reading goes on.
    if (TcpWire::TryReadStamp(payload, seq, echoedT1)) rows_.Complete(static_cast<std::uint32_t>(seq), t4);
  }
}

std::int32_t TcpEchoDialer::Flush(std::int32_t mode, std::int64_t) {
  std::optional<RawStream> rows = rows_.Take(Env().Clock.NowUs(), mode == FlushFinal);
  // Taking removes these samples from what the next flush sees, so they must be emitted below even
  // when no echo rows are ready.
  RawStream info = tcpInfo_.Store().TakeNew(false);
  if (rows) {
    std::vector<RawStream> extra;
    if (info.Count > 0) extra.push_back(std::move(info));
    Emit(std::move(*rows), "t1", std::move(extra));
    return 1;
  }
  if (info.Count > 0) {
    Emit(std::move(info), "ts");
    return 1;
  }
  return 0;
}

}  // namespace varnel
