#pragma once
// The probe's rows of an echo kind's "msg" stream ("size", "t1", "t4", keyed
// by "seq"), with the rule of when a row may leave a periodic flush:
//
//   udp_echo  every row waits its 2 s time-out, answered or not
//   tcp_echo  an answered row leaves at once, an unanswered one after 30 s
//
// A final take hands on every row, ready or not; a row whose reply never
// came has no "t4".

#include <cstdint>
#include <memory>
#include <optional>

#include "varnel/measurement/model/driver_log.hpp"
#include "varnel/protocol/kind_specs.hpp"

namespace varnel {

struct EchoSettings {
  std::int32_t Capacity;
  std::int64_t TimeoutUs;
  bool CompleteLeavesAtOnce;
};

class EchoRows {
 public:
  static constexpr EchoSettings UdpEcho{16384, 2'000'000, false};
  static constexpr EchoSettings TcpEcho{16384, 30'000'000, true};

  // The kind's "msg" stream on the probe side (ArgumentException when the
  // kind has none).
  EchoRows(const KindSpec& kind, EchoSettings settings);
  EchoRows(const KindSpec& kind, std::int32_t capacity, std::int64_t timeoutUs, bool completeLeavesAtOnce)
      : EchoRows(kind, EchoSettings{capacity, timeoutUs, completeLeavesAtOnce}) {}

  DriverLog& Log() noexcept { return log_; }
  const RowStore& Store() const noexcept { return log_.Store(); }

  // Appends a row with its size and send stamp; returns the sequence number
  // that goes on the wire (its low 32 bits).
  std::uint32_t Add(std::int32_t size, std::int64_t t1);

  // Records the reply stamp of the row that `seq` names, once: a duplicate
  // reply keeps the first stamp, a reply for a row no longer held changes
  // nothing. The wire carries 32 bits; they name the newest row that has
  // them, so numbering goes on past 2^32 rows.
  void Complete(std::uint32_t seq, std::int64_t t4);
  // The same for a reply that echoes the request's send stamp: it counts
  // only when `echoedT1` is the row's own t1. Sequence numbers restart at 0
  // in every dialer, so a reply captured from an earlier dialer under the
  // same key and session names a row of this one; its stamp tells it apart.
  void Complete(std::uint32_t seq, std::int64_t echoedT1, std::int64_t t4);

  // The rows that may leave now (all of them when `final`), or none.
  std::optional<RawStream> Take(std::int64_t nowUs, bool final);

 private:
  bool Ready(std::int64_t seq, std::int64_t nowUs) const;
  // The full number of the newest row whose low 32 bits are `seq`; -1
  // before the first row.
  std::int64_t RowOf(std::uint32_t seq) const;

  DriverLog log_;
  EchoSettings settings_;
  std::int32_t size_;
  std::int32_t t1_;
  std::int32_t t4_;
};

}  // namespace varnel
