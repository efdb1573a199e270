#pragma once
// A block's own, expected fault (no data session, no peer address): its run
// ends with it, and RunningBlock::StopAsync counts that as a normal end, as
// it does a cancellation. Every other failure of a run is passed on.

#include <string>
#include <string_view>

#include "dravin/core/errors.hpp"

namespace varnel {

// The faults the blocks report, as their messages.
namespace block_faults {
inline constexpr std::string_view NoDataSession = "no data session";
inline constexpr std::string_view PeerAddressUnknown = "the peer's address is unknown";
}  // namespace block_faults

class BlockFaultException : public dravin::InvalidOperationException {
 public:
  explicit BlockFaultException(const std::string& message) : InvalidOperationException(message) {}
  explicit BlockFaultException(std::string_view message) : InvalidOperationException(std::string(message)) {}
};

}  // namespace varnel
