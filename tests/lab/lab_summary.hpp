#pragma once
// What the lab prints: per agent, per line task or test phase and per kind,
// a few figures taken from the chunks the agent received and decoded with
// the independent chunk decoder. Plain code over decoded chunks; the lab's
// programs only feed it and print its lines.
//
// Figures, each only where the kind records what it needs:
//   rows        the rows of the kind's main stream
//   rtt         median and 99th percentile (nearest rank): t4 - t1 of the
//               echo kinds, the TCP connect time of connect, the kernel's
//               smoothed RTT of tcp_bulk
//   loss        echo requests without a reply, train packets that never
//               arrived, connect attempts that did not connect
//   throughput  bytes moved by tcp_bulk, bytes received by udp_train
//   clock       the agent-minus-probe offset of the latest chunk

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/chunk_decoder.hpp"

namespace varnel::lab {

inline constexpr std::string_view kLineScope = "line";
inline constexpr std::string_view kPhaseScope = "phase";

struct KindSummary {
  std::string Scope;
  std::string Kind;
  std::int64_t Chunks = 0;
  std::int64_t Rows = 0;
  std::optional<double> RttMedianMs;
  std::optional<double> RttP99Ms;
  std::optional<double> LossPercent;
  std::optional<double> ThroughputMbps;
  std::optional<std::int64_t> ClockOffsetUs;
};

struct SummaryGroup {
  std::string Scope;
  std::string Kind;
};

// One entry per group in `expected` (in that order, with no rows when no
// chunk named it), then one per other group met in `chunks`.
std::vector<KindSummary> Summarize(std::span<const testing::DecodedChunk> chunks,
                                   std::span<const SummaryGroup> expected = {});

// One line per entry, each beginning with `agent`; "-" for a figure the
// kind does not give.
std::vector<std::string> FormatSummary(std::string_view agent, std::span<const KindSummary> summaries);

// The value at the nearest rank of `fraction` (0 < fraction <= 1) of the
// sorted values; none for no values.
std::optional<std::int64_t> NearestRank(std::vector<std::int64_t> values, double fraction);

}  // namespace varnel::lab
