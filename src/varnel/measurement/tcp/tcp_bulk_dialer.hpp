#pragma once
// The probe's side of tcp_bulk: opens "streams" data connections at once,
// then for "duration_s" seconds sends on all of them (direction "fwd") or
// receives on all of them (any other direction, "rev" above all), while a
// sampler records every "sample_ms" one row per connection with the bytes
// moved so far and a tcp_info recorder samples the first open connection.
//
// How a run goes:
// - every link is opened in parallel, each from a LinkThread of its own, so
//   that its reads and writes never wait for another thread; one that
//   cannot be opened for a transport reason (refused, TLS or pin, no data
//   session, the stop) is left out without a report, and its rows show
//   0 bytes;
// - the duration starts only once every opening has ended;
// - each link is paced to BlockEnv::MaxMbps divided by the streams asked
//   for (not by the links that opened); a ceiling of 0 or less is unpaced;
//   with BlockEnv::BulkPacer every write also takes its turn on the line
//   that all bulk senders of the probe share;
// - after the last transfer and the recorder have ended, one last sample
//   records the final counts.
// The counts are cumulative: every row holds what its connection moved
// since the run began, and the rows of one sample share their "ts".
//
// Flush ships the byte rows in fragments of at most FragmentRows rows, the
// new tcp_info rows with the first of them, or the tcp_info rows alone
// when there are no byte rows.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "varnel/measurement/model/block_base.hpp"
#include "varnel/measurement/model/driver_log.hpp"
#include "varnel/measurement/tcp/tcp_info_recorder.hpp"
#include "varnel/measurement/tcp/tcp_link.hpp"

namespace varnel {

class TcpBulkDialer final : public BlockBase {
 public:
  static constexpr std::int32_t FragmentRows = 40000;
  static constexpr std::int32_t MinByteLogRows = 1024;
  static constexpr std::int32_t MaxByteLogRows = 262144;
  static constexpr std::int32_t ByteLogSlack = 256;

  // Sizes the row stores from the block's parameters; starts nothing.
  TcpBulkDialer(std::shared_ptr<const BlockEnv> env, BlockSpec spec);

  // Rows for a whole phase with room to spare: streams × the periodic
  // samples of the duration (duration ÷ sample_ms, rounded up; sample_ms
  // below 1 counts as 1), plus ByteLogSlack, which holds the final sample
  // and a tick that lands while the end is noticed; held between
  // MinByteLogRows and MaxByteLogRows.
  static std::int32_t ByteLogCapacity(std::int64_t streams, std::int64_t durationS, std::int64_t sampleMs) noexcept;

  boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override;
  // Mode and sent count play no part.
  std::int32_t Flush(std::int32_t mode, std::int64_t sentCount) override;

  // The "bytes" rows and the probe's "tcp_info" rows.
  DriverLog& ByteLog() noexcept { return byteLog_; }
  TcpInfoRecorder& TcpInfo() noexcept { return tcpInfo_; }

 private:
  // One cache line each: every connection's thread adds to its own counter
  // after every write or read, and counters side by side would make those
  // threads contend for one line.
  struct alignas(64) Counter {
    std::atomic<std::int64_t> Bytes{0};
  };

  // The link of connection `index`, or null when a transport fault kept it
  // from opening; any other failure is thrown.
  boost::asio::awaitable<std::shared_ptr<TcpLink>> OpenLinkAsync(std::int32_t index, dravin::StopToken token);
  // One connection's transfer, on the link's strand; transport faults (the
  // end of the duration among them) end it normally.
  boost::asio::awaitable<void> RunConnectionAsync(std::shared_ptr<TcpLink> link, std::int32_t index, bool send,
                                                  dravin::StopToken token, double rateMbps);
  boost::asio::awaitable<void> SampleAsync(std::chrono::milliseconds interval, dravin::StopToken token);
  // One row per connection, all with the same "ts".
  void Sample();

  DriverLog byteLog_;
  TcpInfoRecorder tcpInfo_;
  // One per connection; made before any task of the run reads them.
  std::unique_ptr<Counter[]> counters_;
  std::int32_t counterCount_ = 0;
  std::int32_t ts_, conn_, bytes_;
  // Keeps one sample's rows, one per slot, in one fragment.
  std::mutex sampleMutex_;
};

}  // namespace varnel
