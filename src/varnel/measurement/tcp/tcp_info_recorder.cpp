/*
 * Turns kernel readings of a TCP socket into rows of a store, one reading per timer tick. RunAsync
 * repeats SampleOnce, which also works by itself; a single clock supplies both the ticks and the
 * timestamps. Column positions are looked up by name once, at construction.
 */
#include "varnel/measurement/tcp/tcp_info_recorder.hpp"

#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/periodic_timer.hpp"
#include "varnel/protocol/kinds.hpp"

namespace varnel {

namespace {

std::shared_ptr<const StreamSpec> TcpInfoStream(const KindSpec& kind) { return kind.RequiredStream(stream_names::TcpInfo); }

}  // namespace

// The indices are read from store_, so store_ must stay declared before them: members are
// initialised in declaration order.
TcpInfoRecorder::TcpInfoRecorder(MonoClock clock, const KindSpec& kind, Side side)
    : clock_(std::move(clock)),
      store_(TcpInfoStream(kind), side, Capacity),
      side_(static_cast<std::uint8_t>(side)),
      ts_(store_.ColumnIndex("ts")),
      sideColumn_(store_.ColumnIndex("side")),
      srtt_(store_.ColumnIndex("srtt_us")),
      rttvar_(store_.ColumnIndex("rttvar_us")),
      cwnd_(store_.ColumnIndex("cwnd")),
      retrans_(store_.ColumnIndex("retrans_total")),
      segsOut_(store_.ColumnIndex("segs_out")),
      bytesAcked_(store_.ColumnIndex("bytes_acked")) {}

bool TcpInfoRecorder::SampleOnce(int socketHandle) {
  const std::optional<TcpInfoSample> sample = ReadTcpInfo(socketHandle);
  // Leaves before a row is built, so a missing reading never appears as zeros.
  if (!sample) return false;
  std::vector<std::int64_t> values(store_.Columns().size(), 0);
  values[static_cast<std::size_t>(ts_)] = clock_.NowUs();
  values[static_cast<std::size_t>(sideColumn_)] = side_;
  values[static_cast<std::size_t>(srtt_)] = sample->SrttUs;
  values[static_cast<std::size_t>(rttvar_)] = sample->RttvarUs;
  values[static_cast<std::size_t>(cwnd_)] = sample->Cwnd;
  values[static_cast<std::size_t>(retrans_)] = sample->RetransTotal;
  values[static_cast<std::size_t>(segsOut_)] = sample->SegsOut;
  values[static_cast<std::size_t>(bytesAcked_)] = static_cast<std::int64_t>(sample->BytesAcked);
  store_.AppendRow(values);
  return true;
}

boost::asio::awaitable<void> TcpInfoRecorder::RunAsync(int socketHandle, std::chrono::milliseconds interval,
                                                       dravin::StopToken token) {
  if (!TcpInfoSupported()) co_return;
  dravin::PeriodicTimer timer(clock_.Time(), interval);
  try {
    for (;;) {
      // The wait precedes the reading, so nothing is sampled before the first tick.
      co_await timer.WaitForNextTickAsync(token);
      SampleOnce(socketHandle);
    }
  } catch (const dravin::OperationCanceledException&) {
    // Only a stop of this token is a normal end; a cancellation from elsewhere goes on to the
    // caller.
    if (!token.StopRequested()) throw;
  }
}

}  // namespace varnel
