#include "varnel/measurement/tcp/tcp_bulk_dialer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

#include <boost/asio/this_coro.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/periodic_timer.hpp"
#include "dravin/core/task_handle.hpp"
#include "varnel/measurement/tcp/bulk_io.hpp"
#include "varnel/protocol/kinds.hpp"

namespace varnel {

namespace {

std::shared_ptr<const StreamSpec> BytesStream(const KindSpec& kind) {
  auto stream = kind.Stream(stream_names::Bytes);
  if (!stream) throw dravin::ArgumentException("kind " + kind.Id() + " has no bytes stream");
  return stream;
}

std::int32_t CapacityFor(const ParamValues& params) {
  return TcpBulkDialer::ByteLogCapacity(params.GetInt(param_names::Streams), params.GetInt(param_names::DurationS),
                                        params.GetInt(param_names::SampleMs));
}

}  // namespace

TcpBulkDialer::TcpBulkDialer(std::shared_ptr<const BlockEnv> env, BlockSpec spec)
    : BlockBase(std::move(env), std::move(spec)),
      byteLog_(BytesStream(Spec().Kind()), Side::Probe, CapacityFor(Spec().Params())),
      tcpInfo_(Env().Clock, Spec().Kind(), Side::Probe),
      ts_(byteLog_.Store().ColumnIndex("ts")),
      conn_(byteLog_.Store().ColumnIndex("conn")),
      bytes_(byteLog_.Store().ColumnIndex("bytes")) {}

std::int32_t TcpBulkDialer::ByteLogCapacity(std::int64_t streams, std::int64_t durationS,
                                            std::int64_t sampleMs) noexcept {
  // The parameters are bounded far below overflow; the clamp on each factor
  // only keeps a caller outside those bounds from wrapping.
  const std::int64_t durationMs = std::clamp<std::int64_t>(durationS, 0, 1 << 20) * 1000;
  const std::int64_t intervalMs = std::clamp<std::int64_t>(sampleMs, 1, 1 << 20);
  // Counted over the whole duration and rounded up, never per second: 501 ms
  // ticks 119 times a minute, where 1000 div 501 a second would allow 60.
  const std::int64_t periodic = (durationMs + intervalMs - 1) / intervalMs;
  const std::int64_t rows = std::clamp<std::int64_t>(streams, 0, 1 << 20) * periodic + ByteLogSlack;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(rows, MinByteLogRows, MaxByteLogRows));
}

boost::asio::awaitable<void> TcpBulkDialer::RunAsync(dravin::StopToken token) {
  auto self = SharedFrom(this);
  const ParamValues& params = Spec().Params();
  const auto n = static_cast<std::int32_t>(params.GetInt(param_names::Streams));
  const bool send = params.GetString(param_names::Direction) == directions::Fwd;
  const auto duration = std::chrono::seconds(params.GetInt(param_names::DurationS));
  const auto interval = std::chrono::milliseconds(params.GetInt(param_names::SampleMs));
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;

  counters_ = std::make_unique<Counter[]>(static_cast<std::size_t>(n));
  counterCount_ = n;
  // Each link on a thread of its own, from its opening on: on the shared
  // pool every record's completion could land on another thread and wait
  // for it. Declared before the links, which go first.
  std::vector<std::unique_ptr<LinkThread>> threads;
  std::vector<std::shared_ptr<TcpLink>> links(static_cast<std::size_t>(n));
  std::exception_ptr failure;

  // Every opening at once; each one's transport fault stays in its slot.
  {
    std::vector<dravin::TaskHandle<std::shared_ptr<TcpLink>>> openings;
    openings.reserve(links.size());
    for (std::int32_t i = 0; i < n; ++i) {
      threads.push_back(std::make_unique<LinkThread>());
      openings.push_back(
          dravin::Spawn(threads.back()->Executor(), [self, i, token] { return self->OpenLinkAsync(i, token); }));
    }
    for (std::size_t i = 0; i < openings.size(); ++i) {
      try {
        links[i] = co_await openings[i].WaitAsync();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  }

  if (!failure) {
    // The duration counts from here, after the openings, however long they took.
    dravin::StopSource deadline = dravin::StopSource::WithDeadline(executor, Env().Clock.Time(), duration);
    dravin::StopSource linked = dravin::StopSource::Linked({token, deadline.Token()});
    const dravin::StopToken transferToken = linked.Token();
    const double rate = Env().MaxMbps / n;

    std::vector<dravin::TaskHandle<void>> transfers;
    for (std::int32_t i = 0; i < n; ++i) {
      std::shared_ptr<TcpLink> link = links[static_cast<std::size_t>(i)];
      if (!link) continue;
      transfers.push_back(dravin::Spawn(link->Executor(), [self, link, i, send, transferToken, rate] {
        return self->RunConnectionAsync(link, i, send, transferToken, rate);
      }));
    }
    const auto first = std::find_if(links.begin(), links.end(), [](const auto& link) { return link != nullptr; });
    if (first != links.end()) {
      const int handle = static_cast<int>((*first)->Socket().native_handle());
      transfers.push_back(dravin::Spawn(executor, [self, handle, interval, transferToken] {
        return self->tcpInfo_.RunAsync(handle, interval, transferToken);
      }));
    }
    dravin::TaskHandle<void> sampler =
        dravin::Spawn(executor, [self, interval, transferToken] { return self->SampleAsync(interval, transferToken); });

    for (const auto& transfer : transfers) {
      try {
        co_await transfer.WaitAsync();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    linked.RequestStop();
    try {
      co_await sampler.WaitAsync();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    Sample();
  }

  for (const auto& link : links) {
    if (link) link->Dispose();
  }
  links.clear();
  for (const auto& thread : threads) thread->Join();
  if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<std::shared_ptr<TcpLink>> TcpBulkDialer::OpenLinkAsync(std::int32_t index,
                                                                             dravin::StopToken token) {
  (void)index;
  std::exception_ptr failure;
  try {
    co_return co_await TcpLink::OpenAsync(EnvPtr(), Spec().Port(), Spec().Params().GetBool(param_names::Tls),
                                          Spec().Key(), true, token);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!BulkIo::IsTransportFault(failure)) std::rethrow_exception(failure);
  co_return nullptr;
}

boost::asio::awaitable<void> TcpBulkDialer::RunConnectionAsync(std::shared_ptr<TcpLink> link, std::int32_t index,
                                                               bool send, dravin::StopToken token, double rateMbps) {
  auto self = SharedFrom(this);
  Counter* counter = &counters_[static_cast<std::size_t>(index)];
  BulkIo::OnBytes count = [self, counter](std::int64_t bytes) {
    counter->Bytes.fetch_add(bytes, std::memory_order_relaxed);
  };
  auto stream = std::shared_ptr<TcpDataStream>(link, &link->Stream());
  std::exception_ptr failure;
  try {
    if (send) {
      co_await BulkIo::SendAsync(stream, count, &Env().Clock.Time(), token, rateMbps, Env().BulkPacer);
    } else {
      co_await BulkIo::ReceiveAsync(stream, count, token);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !BulkIo::IsTransportFault(failure)) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> TcpBulkDialer::SampleAsync(std::chrono::milliseconds interval, dravin::StopToken token) {
  dravin::PeriodicTimer timer(Env().Clock.Time(), interval);
  try {
    for (;;) {
      co_await timer.WaitForNextTickAsync(token);
      Sample();
    }
  } catch (const dravin::OperationCanceledException&) {
    if (!token.StopRequested()) throw;
  }
}

void TcpBulkDialer::Sample() {
  if (!counters_) return;
  std::lock_guard lock(sampleMutex_);
  const std::int64_t now = Env().Clock.NowUs();
  RowStore& store = byteLog_.Store();
  std::array<std::int64_t, 3> values{};
  values[static_cast<std::size_t>(ts_)] = now;
  for (std::int32_t i = 0; i < counterCount_; ++i) {
    values[static_cast<std::size_t>(conn_)] = i;
    const Counter& counter = counters_[static_cast<std::size_t>(i)];
    values[static_cast<std::size_t>(bytes_)] = counter.Bytes.load(std::memory_order_relaxed);
    store.AppendRow(values);
  }
}

std::int32_t TcpBulkDialer::Flush(std::int32_t, std::int64_t) {
  std::int32_t shipped = 0;
  for (;;) {
    std::optional<RawStream> rows;
    {
      std::lock_guard lock(sampleMutex_);
      rows = byteLog_.Take(DriverLog::Ready(), true, FragmentRows);
    }
    if (!rows) break;
    std::vector<RawStream> extra;
    if (shipped == 0) {
      RawStream info = tcpInfo_.Store().TakeNew(false);
      if (info.Count > 0) extra.push_back(std::move(info));
    }
    Emit(std::move(*rows), "ts", std::move(extra));
    ++shipped;
  }
  if (shipped > 0) return shipped;
  RawStream info = tcpInfo_.Store().TakeNew(false);
  if (info.Count == 0) return 0;
  Emit(std::move(info), "ts");
  return 1;
}

}  // namespace varnel
