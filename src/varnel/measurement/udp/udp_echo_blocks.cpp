#include "varnel/measurement/udp/udp_echo_blocks.hpp"

#include <array>
#include <chrono>
#include <exception>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/periodic_timer.hpp"
#include "dravin/core/task_handle.hpp"
#include "varnel/measurement/model/block_fault_exception.hpp"
#include "varnel/measurement/model/block_thread.hpp"
#include "varnel/measurement/udp/pacing.hpp"
#include "varnel/measurement/udp/udp_mux.hpp"
#include "varnel/protocol/kinds.hpp"
#include "varnel/protocol/udp_wire.hpp"

namespace varnel {

namespace {

constexpr const char* kScheduleThread = "udp-echo";
constexpr std::string_view kTimeColumn = "t1";
// How long before each send the schedule wakes and then spins: a sleeping
// thread's wake-up on a virtual machine is 20 to 70 us late, whatever its
// timer slack, and a plain wait leaves all of it in the send time. The spin
// costs up to this much CPU a tick (about 2 % of a core at 200 Hz). It holds
// the shared thread, but the schedules' wake-ups come in the order of their
// points and each spins only to its own, so one block's tick still delays
// another's only when their points lie within one send of each other.
constexpr std::chrono::microseconds kWakeLead{100};

// The one thread every echo schedule of the process ticks on, with its
// context: the pool's threads would make ticks wait behind whatever else
// they run, and a thread and a reactor per block (a thread and three
// descriptors each) would let an agent's phases multiply them. Made on
// first use and never destroyed, since a run abandoned after its stop limit
// may still tick on it while the process ends.
boost::asio::any_io_executor ScheduleExecutor() {
  struct Schedule {
    boost::asio::io_context Context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Work{Context.get_executor()};
  };
  static Schedule* const schedule = [] {
    auto* made = new Schedule();
    BlockThread thread(kScheduleThread, [made] { made->Context.run(); });
    return made;
  }();
  return schedule->Context.get_executor();
}

std::shared_ptr<const StreamSpec> MsgStream(const BlockSpec& spec) { return spec.Kind().RequiredStream(stream_names::Msg); }

std::shared_ptr<DataSession> CurrentSessionOrFault(const BlockEnv& env) {
  auto session = env.CurrentSession ? env.CurrentSession() : nullptr;
  if (!session) throw BlockFaultException(block_faults::NoDataSession);
  return session;
}

}  // namespace

UdpEchoDialer::UdpEchoDialer(std::shared_ptr<const BlockEnv> env, BlockSpec spec)
    : BlockBase(std::move(env), std::move(spec)), rows_(Spec().Kind(), EchoRows::UdpEcho) {}

boost::asio::awaitable<void> UdpEchoDialer::RunAsync(dravin::StopToken token) {
  auto self = SharedFrom(this);
  const std::shared_ptr<UdpMux> mux = Env().Mux;
  auto session = CurrentSessionOrFault(Env());
  const auto peer = PeerEndPoint(Spec().Port());
  const std::int64_t rateHz = Spec().Params().GetInt(param_names::RateHz);
  const auto size = static_cast<std::int32_t>(Spec().Params().GetInt(param_names::Size));

  auto registration = mux->Handlers().Register(Spec().Key(), [self](UdpDelivery& d) { self->OnDatagram(d); });

  auto loop = dravin::Spawn(ScheduleExecutor(), self->SendLoopAsync(session, peer, rateHz, size, token));
  co_await loop.WaitAsync();
}

boost::asio::awaitable<void> UdpEchoDialer::SendLoopAsync(std::shared_ptr<DataSession> session,
                                                          boost::asio::ip::udp::endpoint peer, std::int64_t rateHz,
                                                          std::int32_t size, dravin::StopToken token) {
  // The loop may outlive the run that started it (an abandoned run's frame
  // goes with the pool): it keeps the block, and through it the env.
  auto self = SharedFrom(this);
  const MonoClock& clock = Env().Clock;
  UdpMux& mux = *Env().Mux;
  const auto key = static_cast<std::int32_t>(Spec().Key());
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
  dravin::PeriodicTimer timer(clock.Time(), PeriodOfRate(rateHz), kWakeLead);
  for (;;) {
    try {
      co_await timer.WaitForNextTickAsync(token);
    } catch (const dravin::OperationCanceledException&) {
      co_return;
    }
    const std::int64_t t1 = clock.NowUs();
    const std::uint32_t seq = rows_.Add(size, t1);
    UdpWire::Write(buffer, UdpHeader{UdpWire::TypeEchoRequest, session->Id(), key, seq, t1}, session->Key());
    mux.Send(peer, buffer);
  }
}

std::int32_t UdpEchoDialer::Flush(std::int32_t mode, std::int64_t) {
  auto rows = rows_.Take(Env().Clock.NowUs(), mode == FlushFinal);
  if (!rows) return 0;
  Emit(std::move(*rows), kTimeColumn);
  return 1;
}

void UdpEchoDialer::OnDatagram(UdpDelivery& delivery) {
  if (delivery.Header.Type != UdpWire::TypeEchoReply) return;
  rows_.Complete(delivery.Header.Seq, delivery.Header.Timestamp, delivery.ReceivedUs);
}

UdpEchoListener::UdpEchoListener(std::shared_ptr<const BlockEnv> env, BlockSpec spec)
    : BlockBase(std::move(env), std::move(spec)), rows_(MsgStream(Spec()), Side::Agent, Capacity) {}

boost::asio::awaitable<void> UdpEchoListener::RunAsync(dravin::StopToken token) {
  auto self = SharedFrom(this);
  auto registration =
      Env().Mux->Handlers().Register(Spec().Key(), [self](UdpDelivery& d) { self->OnDatagram(d); });
  co_await WaitUntilCancelledAsync(std::move(token));
}

void UdpEchoListener::OnDatagram(UdpDelivery& delivery) {
  if (delivery.Header.Type != UdpWire::TypeEchoRequest) return;
  const std::int64_t t2 = delivery.ReceivedUs;
  delivery.Reply(UdpWire::TypeEchoReply);
  const std::int64_t t3 = Env().Clock.NowUs();
  // The agent's columns of "msg" are "t2", "t3", in that order.
  rows_.SetRow(delivery.Header.Seq, {t2, t3});
}

}  // namespace varnel
