#pragma once
// Samples the kernel's statistics of one TCP connection into the kind's
// "tcp_info" stream: smoothed round-trip time and its variation, the
// congestion window, retransmissions, segments sent and bytes acknowledged.
// Dialers record side 0 (the probe), listeners side 1 (the agent); the
// stream is a union stream, so each side records every column.
//
// Where the kernel keeps no such statistics, or gives fewer of them than
// the stream records, nothing is recorded, and a flush then carries no
// "tcp_info" rows.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/stop_token.hpp"
#include "varnel/measurement/model/mono_clock.hpp"
#include "varnel/measurement/model/row_store.hpp"
#include "varnel/measurement/tcp/tcp_info_reader.hpp"
#include "varnel/protocol/kind_specs.hpp"

namespace varnel {

class TcpInfoRecorder {
 public:
  static constexpr std::int32_t Capacity = 4096;

  // The "tcp_info" stream of `kind` as `side` records it (ArgumentException
  // when the kind has none); the side column holds 0 for the probe and 1
  // for the agent.
  TcpInfoRecorder(MonoClock clock, const KindSpec& kind, Side side);
  TcpInfoRecorder(const TcpInfoRecorder&) = delete;
  TcpInfoRecorder& operator=(const TcpInfoRecorder&) = delete;

  const MonoClock& Clock() const noexcept { return clock_; }
  RowStore& Store() noexcept { return store_; }
  std::uint8_t SideValue() const noexcept { return side_; }

  // Every `interval` on the clock's time source, one row for the socket
  // `socketHandle` (its native handle), until `token` stops; the stop ends
  // the task normally. A tick on which the kernel gives nothing records
  // nothing. Completes at once where the host keeps no statistics. The
  // caller keeps the socket open until this task has ended.
  boost::asio::awaitable<void> RunAsync(int socketHandle, std::chrono::milliseconds interval,
                                        dravin::StopToken token);

  // One row now, when the kernel gives the statistics; true when it did.
  bool SampleOnce(int socketHandle);

 private:
  MonoClock clock_;
  RowStore store_;
  std::uint8_t side_;
  std::int32_t ts_, sideColumn_, srtt_, rttvar_, cwnd_, retrans_, segsOut_, bytesAcked_;
};

}  // namespace varnel
