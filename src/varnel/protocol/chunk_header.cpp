/*
 * Derives a chunk's series name from its header fields, keeping tasks and probes apart by prefix.
 */
#include "varnel/protocol/chunk_header.hpp"

namespace varnel {

namespace {
constexpr std::string_view kTargetSeries = "target:";
constexpr std::string_view kLineSeries = "line:";
constexpr std::string_view kIpv6 = "ipv6";
constexpr std::string_view kIpv6Suffix = ":ipv6";
}  // namespace

std::string RawChunkHeader::Series() const {
  // Both are needed: a task without a target falls through to its line.
  if (TaskId && Target) return std::string(kTargetSeries) + TaskId->ToString();
  std::string series(kLineSeries);
  if (ProbeId) series += ProbeId->ToString();
  // None compares unequal, so only exactly "ipv6" yields "line:prb1:ipv6".
  if (IpVersion == kIpv6) series += kIpv6Suffix;
  return series;
}

}  // namespace varnel
