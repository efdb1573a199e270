/*
 * Formats the probe's measurement limits as record text.
 */
#include "varnel/probe/probe_file.hpp"

#include <charconv>

#include "varnel/protocol/record_text.hpp"

namespace varnel {

std::string ProbeLimits::ToString() const {
  char mbps[32];
  // to_chars writes the shortest exact form without a terminator, so 100.0 becomes "100" and the
  // length must come from `end`.
  const auto end = std::to_chars(mbps, mbps + sizeof mbps, MaxTestMbps).ptr;
  return RecordText("ProbeLimits")
      .Add("MaxTestMbps", std::string_view(mbps, static_cast<std::size_t>(end - mbps)))
      .Add("MaxTotalPps", std::to_string(MaxTotalPps))
      .Finish();
}

}  // namespace varnel
