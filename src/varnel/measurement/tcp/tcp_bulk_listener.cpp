/*
 * Serves bulk data connections by registering a responder and then only waiting; the work happens
 * in one HandleAsync per connection. HandleAsync merges the stop signals into one token, spawns
 * TransferAsync on the connection's executor and, for the first connection, a recorder beside it.
 * Once the transfer ends it stops and joins the recorder, then passes on the failure that is left,
 * if any.
 */
#include "varnel/measurement/tcp/tcp_bulk_listener.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/this_coro.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "varnel/measurement/tcp/bulk_io.hpp"
#include "varnel/protocol/kinds.hpp"

namespace varnel {

TcpBulkListener::TcpBulkListener(std::shared_ptr<const BlockEnv> env, BlockSpec spec)
    : BlockBase(std::move(env), std::move(spec)), tcpInfo_(Env().Clock, Spec().Kind(), Side::Agent) {}

boost::asio::awaitable<void> TcpBulkListener::RunAsync(dravin::StopToken token) {
  auto self = SharedFrom(this);
  if (!Env().TcpResponders) throw dravin::InvalidOperationException("a listener block needs a TCP responder registry");
  runToken_ = token;
  TcpResponderRegistry::Registration registration = Env().TcpResponders->RegisterScoped(
      Spec().Key(), [self](std::shared_ptr<TcpConnection> connection, dravin::StopToken connectionToken) {
        return self->HandleAsync(std::move(connection), std::move(connectionToken));
      });
  co_await WaitUntilCancelledAsync(token);
}

boost::asio::awaitable<void> TcpBulkListener::HandleAsync(std::shared_ptr<TcpConnection> connection,
                                                          dravin::StopToken token) {
  auto self = SharedFrom(this);
  const ParamValues& params = Spec().Params();
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // With a "duration_s" of 10, the transfer is cut after 13 s.
  const auto limit = std::chrono::seconds(params.GetInt(param_names::DurationS)) + TransferGrace;
  dravin::StopSource deadline = dravin::StopSource::WithDeadline(executor, Env().Clock.Time(), limit);
  // Whichever comes first ends the transfer: the connection's token, the block's stop or the time
  // limit.
  dravin::StopSource linked = dravin::StopSource::Linked({token, runToken_, deadline.Token()});
  const dravin::StopToken transferToken = linked.Token();

  dravin::TaskHandle<void> recorder;
  std::int32_t unclaimed = 0;
  // The exchange succeeds for one caller even when connections arrive together, and the flag is
  // not reset, so later connections run without a recorder.
  if (firstConnection_.compare_exchange_strong(unclaimed, 1)) {
    const int handle = static_cast<int>(connection->Socket().native_handle());
    const auto interval = std::chrono::milliseconds(params.GetInt(param_names::SampleMs));
    recorder = dravin::Spawn(executor, [self, connection, handle, interval, transferToken] {
      return self->tcpInfo_.RunAsync(handle, interval, transferToken);
    });
  }

  // The stream's own executor, whichever one the accepting side called us on.
  const dravin::TaskHandle<void> transfer = dravin::Spawn(
      connection->Executor(), [self, connection, transferToken] { return self->TransferAsync(connection, transferToken); });
  // The failure is kept rather than handled in the catch block, because a handler may not co_await
  // and the recorder must still be joined.
  std::exception_ptr failure;
  try {
    co_await transfer.WaitAsync();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && BulkIo::IsTransportFault(failure)) failure = nullptr;

  // This must precede the wait below: the recorder would otherwise go on sampling after the
  // transfer has ended.
  linked.RequestStop();
  if (recorder.Valid()) {
    try {
      co_await recorder.WaitAsync();
    } catch (...) {
      // The transfer's own failure takes precedence over the recorder's.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> TcpBulkListener::TransferAsync(std::shared_ptr<TcpConnection> connection,
                                                            dravin::StopToken token) {
  const ParamValues& params = Spec().Params();
  std::shared_ptr<DataPlaneCounters> counters = Env().Counters;
  // The aliasing pointer refers to the stream but shares ownership of the connection, so the
  // stream cannot outlive its owner.
  auto stream = std::shared_ptr<TcpDataStream>(connection, &connection->Stream());
  if (params.GetString(param_names::Direction) == directions::Rev) {
    // A ceiling of 1000 with 4 streams gives each 250; the lower bound of 1 keeps a zero count
    // from dividing.
    const double rate = Env().MaxMbps / static_cast<double>(std::max<std::int64_t>(1, params.GetInt(param_names::Streams)));
    BulkIo::OnBytes onSent = [counters](std::int64_t) { DataPlaneCounters::Bump(counters->Sent); };
    co_await BulkIo::SendAsync(stream, onSent, &Env().Clock.Time(), token, rate, Env().BulkPacer);
  } else {
    BulkIo::OnBytes onReceived = [counters](std::int64_t) { DataPlaneCounters::Bump(counters->Received); };
    co_await BulkIo::ReceiveAsync(stream, onReceived, token);
  }
}

}  // namespace varnel
