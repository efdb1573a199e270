#pragma once
// How one connect attempt ended, as the "outcome" column of the "conn"
// stream records it. Failures are data: every failure of an attempt
// becomes one of the four failure classes, tested in this order, the first
// match deciding:
//   1 TimedOut        a cancellation while the block itself is not stopping
//                     (the attempt's own time limit fired);
//   2 RefusedOrReset  a refused or reset connection, or an input/output
//                     failure whose cause is a reset (a refused one wrapped
//                     that way is class 4);
//   3 TlsFailure      a TLS authentication failure, or a failure whose
//                     cause is one (a certificate that fails the pin check);
//   4 Other           every other failure, a bare end of stream during the
//                     handshake included.
// Only the block's own stop has no class: that attempt writes no row and
// the run ends.

#include <cstdint>
#include <exception>
#include <optional>

namespace varnel {

enum class ConnectOutcome : std::uint8_t {
  Connected = 0,
  TimedOut = 1,
  RefusedOrReset = 2,
  TlsFailure = 3,
  Other = 4,
};

// The class of `error` (not null). None for a cancellation while
// `blockStopping`: the caller lets it end the run.
std::optional<ConnectOutcome> ClassifyConnectFailure(const std::exception_ptr& error, bool blockStopping) noexcept;

}  // namespace varnel
