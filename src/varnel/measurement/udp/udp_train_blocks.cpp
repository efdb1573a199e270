#include "varnel/measurement/udp/udp_train_blocks.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include "dravin/core/async_event.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/spin_pause.hpp"
#include "varnel/measurement/model/block_fault_exception.hpp"
#include "varnel/measurement/model/block_thread.hpp"
#include "varnel/measurement/model/fragment_sink.hpp"
#include "varnel/measurement/udp/pacing.hpp"
#include "varnel/measurement/udp/udp_mux.hpp"
#include "varnel/protocol/kinds.hpp"
#include "varnel/protocol/udp_wire.hpp"

namespace varnel {

namespace {

constexpr const char* kSenderThread = "udp-train";
constexpr std::string_view kSeqFrom = "_seq_from";
constexpr std::string_view kSeqTo = "_seq_to";
constexpr std::string_view kTRecv = "t_recv";
// The sender's pacing counter: MonoClock::NowUs, so microseconds.
constexpr std::int64_t kCounterFrequency = 1'000'000;
constexpr std::int64_t kUnitsPerSecond = 10'000'000;  // 100 ns units

std::shared_ptr<const StreamSpec> StreamOf(const BlockSpec& spec, std::string_view name) {
  auto stream = spec.Kind().Stream(name);
  if (!stream) throw dravin::ArgumentException("kind " + spec.Kind().Id() + " has no " + std::string(name) + " stream");
  return stream;
}

// The packets a train of these parameters is expected to send, with a
// quarter more, before any clamping.
double ExpectedPackets(double mbps, std::int64_t size, std::int64_t durationS) {
  return TrainPacketsPerSecond(mbps, std::max<std::int64_t>(1, size)) * static_cast<double>(durationS) * 1.25;
}

}  // namespace

TrainDialer::TrainDialer(std::shared_ptr<const BlockEnv> env, BlockSpec spec)
    : BlockBase(std::move(env), std::move(spec)),
      capacity_(CapacityFor(Spec().Params().GetNumber(param_names::Mbps), Spec().Params().GetInt(param_names::Size),
                            Spec().Params().GetInt(param_names::DurationS), Env().MaxPps)),
      size_(static_cast<std::size_t>(Spec().Params().GetInt(param_names::Size))),
      packets_(StreamOf(Spec(), stream_names::Pkt), Side::Probe, static_cast<std::int32_t>(capacity_)),
      steps_(StreamOf(Spec(), stream_names::Step), Side::Probe, StepCapacity),
      tRecv_(packets_.ColumnIndex(kTRecv)) {}

std::int64_t TrainDialer::CapacityFor(double mbps, std::int64_t size, std::int64_t durationS, std::int64_t maxPps) {
  const std::int64_t d = std::max<std::int64_t>(1, durationS);
  const auto expected = static_cast<std::int64_t>(ExpectedPackets(mbps, size, d));
  // Wide, so that no packet-rate ceiling overflows the product; the result
  // is at most the expected count, which the parameters' ranges keep far
  // below what a row store addresses.
  const __int128 bound = static_cast<__int128>(d) * maxPps * 3 / 2;
  const std::int64_t capacity = bound < expected ? static_cast<std::int64_t>(bound) : expected;
  return std::max<std::int64_t>(MinCapacity, capacity);
}

boost::asio::awaitable<void> TrainDialer::RunAsync(dravin::StopToken token) {
  auto self = SharedFrom(this);
  const std::shared_ptr<UdpMux> mux = Env().Mux;
  auto session = Env().CurrentSession ? Env().CurrentSession() : nullptr;
  if (!session) throw BlockFaultException(block_faults::NoDataSession);
  const MonoClock& clock = Env().Clock;
  startUs_ = clock.NowUs();

  auto registration = mux->Handlers().Register(Spec().Key(), [self](UdpDelivery& d) { self->OnDatagram(d); });
  // However the run ends, its end is stamped before the handler goes.
  struct EndStamp {
    TrainDialer& Block;
    ~EndStamp() { Block.endUs_ = Block.Env().Clock.NowUs(); }
  } endStamp{*this};

  const auto peer = PeerEndPoint(Spec().Port());
  const auto key = static_cast<std::int32_t>(Spec().Key());
  std::array<std::uint8_t, HelloSize> hello{};
  // A run stopped before it began must not start a train at the agent.
  for (std::uint32_t seq = 0; seq < HelloCount && !token.StopRequested(); ++seq) {
    UdpWire::Write(hello, UdpHeader{UdpWire::TypeTrain, session->Id(), key, seq, clock.NowUs()}, session->Key());
    mux->Send(peer, hello);
  }
  co_await WaitUntilCancelledAsync(std::move(token));
}

void TrainDialer::OnDatagram(UdpDelivery& delivery) {
  const UdpHeader& header = delivery.Header;
  if (header.Type != UdpWire::TypeTrain || delivery.Packet.size() != size_) return;
  if (static_cast<std::int64_t>(header.Seq) >= capacity_) return;
  if (packets_.TryGet(header.Seq, tRecv_)) return;
  packets_.Set(header.Seq, tRecv_, delivery.ReceivedUs);
}

std::int32_t TrainDialer::Flush(std::int32_t mode, std::int64_t sentCount) {
  if (mode != FlushFinal) return 0;
  const MonoClock& clock = Env().Clock;
  const std::int64_t ended = endUs_.load();
  const std::int64_t end = ended != 0 ? ended : clock.NowUs();
  // A flush before the run set its start: a phase of no length, now, not
  // one that began at the clock's zero.
  const std::int64_t started = startUs_.load();
  const std::int64_t start = started != 0 ? std::min(started, end) : end;

  const auto mbps = static_cast<std::int64_t>(Spec().Params().GetNumber(param_names::Mbps));
  // The step's columns: "index", "mbps", "start_ts", "end_ts".
  steps_.AppendRow({0, mbps, start, end});

  // A negative count from the agent would make a negative range end: it
  // counts as nothing sent.
  const std::int64_t count = std::min(capacity_, std::max<std::int64_t>(0, sentCount));
  boost::json::object params = Spec().Params().Map();
  const std::int64_t startMs = clock.ToUnixMs(start);
  const auto durationMs = static_cast<std::int32_t>(
      std::min<std::int64_t>((end - start) / 1000, std::numeric_limits<std::int32_t>::max()));

  std::int32_t fragments = 0;
  for (std::int64_t from = 0; from < count || fragments == 0; from += FragmentRows) {
    const std::int64_t to = std::min(count, from + FragmentRows);
    std::vector<RawStream> streams;
    streams.push_back(packets_.Slice(from, to, true));
    if (fragments == 0) streams.push_back(steps_.Slice(0, 1, false));
    params[kSeqFrom] = from;
    params[kSeqTo] = to;
    Env().Sink->Ship(Spec().Kind().Id(), Spec().Scope(), std::move(streams), params, startMs, durationMs,
                     Spec().Port());
    ++fragments;
  }
  return fragments;
}

TrainListener::TrainListener(std::shared_ptr<const BlockEnv> env, BlockSpec spec)
    : BlockBase(std::move(env), std::move(spec)),
      rows_(StreamOf(Spec(), stream_names::Pkt), Side::Agent,
            RowsFor(Spec().Params().GetNumber(param_names::Mbps), Spec().Params().GetInt(param_names::Size),
                    Spec().Params().GetInt(param_names::DurationS))) {}

std::int32_t TrainListener::RowsFor(double mbps, std::int64_t size, std::int64_t durationS) {
  const double rows = std::clamp(ExpectedPackets(mbps, size, durationS), static_cast<double>(MinRows),
                                 static_cast<double>(MaxRows));
  return static_cast<std::int32_t>(rows);
}

boost::asio::awaitable<void> TrainListener::RunAsync(dravin::StopToken token) {
  auto self = SharedFrom(this);
  const std::shared_ptr<UdpMux> mux = Env().Mux;
  // The hellos need a handler to be accepted; the multiplexer's session
  // learns the probe's address from them, nothing is recorded here.
  auto registration = mux->Handlers().Register(Spec().Key(), [](UdpDelivery&) {});

  auto session = co_await WaitForPeerAsync(token);
  const auto peer = *session->PeerEndPoint();
  const std::int64_t duration = Spec().Params().GetInt(param_names::DurationS) * kUnitsPerSecond;

  struct Outcome {
    dravin::AsyncEvent Done;
    std::exception_ptr Error;
  };
  auto outcome = std::make_shared<Outcome>();
  BlockThread sender(kSenderThread, [self, session, peer, duration, token, outcome] {
    try {
      self->SendTrain(session, peer, duration, token);
    } catch (...) {
      outcome->Error = std::current_exception();
    }
    outcome->Done.Set();
  });
  // The sender watches the token itself and ends within one pass.
  co_await outcome->Done.WaitAsync();
  sender.Join();
  if (outcome->Error) std::rethrow_exception(outcome->Error);
}

boost::asio::awaitable<std::shared_ptr<DataSession>> TrainListener::WaitForPeerAsync(dravin::StopToken token) {
  dravin::TimeProvider& time = Env().Clock.Time();
  const auto deadline = time.MonotonicNow() + PeerWait;
  for (;;) {
    auto session = Env().CurrentSession ? Env().CurrentSession() : nullptr;
    if (session && session->PeerEndPoint()) co_return session;
    if (time.MonotonicNow() >= deadline) throw BlockFaultException(block_faults::PeerAddressUnknown);
    co_await time.DelayAsync(PeerPoll, token);
  }
}

void TrainListener::SendTrain(std::shared_ptr<DataSession> session, boost::asio::ip::udp::endpoint peer,
                              std::int64_t duration100ns, dravin::StopToken token) {
  const ParamValues& params = Spec().Params();
  const std::int64_t size = params.GetInt(param_names::Size);
  const double pps = TrainPacketsPerSecond(params.GetNumber(param_names::Mbps), size);
  const MonoClock& clock = Env().Clock;
  UdpMux& mux = *Env().Mux;
  const auto key = static_cast<std::int32_t>(Spec().Key());
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));

  // Nobody signals it: a sleep ends by its time limit or by the stop.
  std::mutex sleepMutex;
  std::condition_variable_any sleeper;

  const TrainPacer pacer(pps, kCounterFrequency, clock.NowUs(), duration100ns);
  std::int64_t next = 0;
  for (;;) {
    if (token.StopRequested()) return;
    const TrainPacer::Step step = pacer.Next(clock.NowUs(), next);
    switch (step.What) {
      case TrainPacer::Action::Stop:
        return;
      case TrainPacer::Action::Send:
        for (; next < step.Until; ++next) {
          // Each send may wait for room in a full buffer: a burst that the
          // path cannot take must still end at the stop and at the end.
          if (token.StopRequested()) return;
          const std::int64_t tSend = clock.NowUs();
          if (tSend >= pacer.EndTicks()) return;
          UdpWire::Write(buffer,
                         UdpHeader{UdpWire::TypeTrain, session->Id(), key, static_cast<std::uint32_t>(next), tSend},
                         session->Key());
          mux.Send(peer, buffer);
          // The agent's columns of "pkt": "size", "t_send".
          rows_.SetRow(next, {size, tSend});
          sentCount_.exchange(next + 1);
        }
        break;
      case TrainPacer::Action::Sleep: {
        std::unique_lock lock(sleepMutex);
        sleeper.wait_for(lock, token.Native(), TrainPacer::SleepLimit, [] { return false; });
        if (token.StopRequested()) dravin::ThrowOperationCanceled();
        break;
      }
      case TrainPacer::Action::Spin:
        for (int i = 0; i < TrainPacer::SpinIterations; ++i) dravin::SpinPause();
        break;
    }
  }
}

}  // namespace varnel
