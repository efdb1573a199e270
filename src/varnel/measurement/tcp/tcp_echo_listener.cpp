/*
 * Echoes messages on the data connections accepted for one block key. The run registers a
 * responder and then only waits; the echoing happens in a coroutine per connection, and these
 * share the block's counters, admission and row store. When recording, a sampler of kernel
 * statistics runs beside each echo loop and is stopped and joined before the connection's
 * coroutine ends. The run token must be stored before registration, because each responder links
 * it with the token it is given.
 */
#include "varnel/measurement/tcp/tcp_echo_listener.hpp"

#include <vector>

#include "dravin/core/errors.hpp"
#include "varnel/measurement/model/admission.hpp"
#include "varnel/measurement/tcp/connection_tasks.hpp"
#include "varnel/protocol/kinds.hpp"
#include "varnel/protocol/tcp_wire.hpp"

namespace varnel {

namespace {

std::shared_ptr<const StreamSpec> MsgStream(const KindSpec& kind) { return kind.RequiredStream(stream_names::Msg); }

}  // namespace

TcpEchoListener::TcpEchoListener(std::shared_ptr<const BlockEnv> env, BlockSpec spec, bool recording)
    : BlockBase(std::move(env), std::move(spec)) {
  // Without recording both optionals stay empty, and the later code tests them instead of a flag.
  if (!recording) return;
  rows_.emplace(MsgStream(Spec().Kind()), Side::Agent, RowCapacity);
  t2_ = rows_->ColumnIndex("t2");
  t3_ = rows_->ColumnIndex("t3");
  tcpInfo_.emplace(Env().Clock, Spec().Kind(), Side::Agent);
  tcpInfoMs_ = static_cast<std::int32_t>(Spec().Params().GetInt(param_names::TcpInfoMs));
}

boost::asio::awaitable<void> TcpEchoListener::RunAsync(dravin::StopToken token) {
  auto self = SharedFrom(this);
  if (!Env().TcpResponders) throw dravin::InvalidOperationException("a listener block needs a TCP responder registry");
  runToken_ = token;
  // The registration lives in this coroutine's frame, so leaving it, by return or by exception,
  // unregisters the responder.
  TcpResponderRegistry::Registration registration = Env().TcpResponders->RegisterScoped(
      Spec().Key(), [self](std::shared_ptr<TcpConnection> connection, dravin::StopToken connectionToken) {
        return self->EchoAsync(std::move(connection), std::move(connectionToken));
      });
  co_await WaitUntilCancelledAsync(token);
}

boost::asio::awaitable<void> TcpEchoListener::EchoAsync(std::shared_ptr<TcpConnection> connection,
                                                        dravin::StopToken token) {
  auto self = SharedFrom(this);
  // Ends with the accepting side's token or with the block.
  dravin::StopSource linked = dravin::StopSource::Linked({token, runToken_});
  ConnectionTasks sampler(linked.Token());
  if (tcpInfo_) {
    // The sampler works on the bare handle, so it must be finished before the socket closes.
    const int handle = static_cast<int>(connection->Socket().native_handle());
    const auto interval = std::chrono::milliseconds(tcpInfoMs_);
    sampler.Start(
        connection->Executor(),
        [self, connection, handle, interval](dravin::StopToken t) {
          return self->tcpInfo_->RunAsync(handle, interval, t);
        },
        false);
  }
  // A handler cannot contain co_await, so the exception is kept here, the sampler is joined, and
  // only then is it rethrown.
  std::exception_ptr failure;
  try {
    co_await EchoLoopAsync(connection, linked.Token());
  } catch (...) {
    failure = std::current_exception();
  }
  // Stop first, then join: the sampler loops until its token stops, so a join alone would wait on
  // after the peer has gone.
  linked.RequestStop();
  co_await sampler.JoinAsync();
  if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> TcpEchoListener::EchoLoopAsync(std::shared_ptr<TcpConnection> connection,
                                                            dravin::StopToken token) {
  DataPlaneCounters& counters = *Env().Counters;
  IAdmission* admission = Env().Admission.get();
  TcpWire::ReadBuffer buffer;
  std::vector<std::uint8_t> payload;
  // One buffer serves every row; columns other than t2 and t3 stay 0.
  std::vector<std::int64_t> values(rows_ ? rows_->Columns().size() : 0, 0);
  while (!token.StopRequested()) {
    if (!co_await TcpWire::ReadMessageAsync(connection->Stream(), buffer, payload, token)) co_return;
    // Taken before parsing and admission, so t3 - t2 includes both: 1000 and 1040 mean 40 us spent
    // here.
    const std::int64_t t2 = Env().Clock.NowUs();
    DataPlaneCounters::Bump(counters.Received);
    std::int32_t seq = 0;
    std::int64_t t1 = 0;
    if (!TcpWire::TryReadStamp(payload, seq, t1)) {
      DataPlaneCounters::Bump(counters.Dropped);
      continue;
    }
    if (admission != nullptr && !admission->AdmitMessage(connection.get(), connection->Number(), t2)) {
      DataPlaneCounters::Bump(counters.Refused);
      continue;
    }
    const std::int64_t t3 = Env().Clock.NowUs();
    co_await TcpWire::WriteMessageAsync(connection->Stream(), payload, token);
    DataPlaneCounters::Bump(counters.Sent);
    // Reached only after the write succeeded, so a failed echo leaves no row.
    if (rows_) {
      // The probe numbers its requests as unsigned 32-bit values; read so, a
      // number past 2^31 (or a peer's negative one) is a row, not a failure.
      values[static_cast<std::size_t>(t2_)] = t2;
      values[static_cast<std::size_t>(t3_)] = t3;
      // The inner cast has to come first: -1 becomes row 4294967295, while widening it directly
      // would keep -1.
      rows_->SetRow(static_cast<std::int64_t>(static_cast<std::uint32_t>(seq)), values);
    }
  }
}

}  // namespace varnel
