/*
 * Turns decoded chunks into per-group figures and then into text lines. Summarize sorts the chunks
 * into groups by scope and kind, and Add routes each chunk's main stream to the collector for its
 * kind, which gathers raw samples, counts and spans. Only when all chunks are in does Finish
 * derive percentiles, loss and throughput, because a block's counters and times may run across
 * several chunks. FormatSummary then prints the finished entries, with a dash for a figure left
 * unset.
 */
#include "lab/lab_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include <boost/json.hpp>

namespace varnel::lab {

namespace {

namespace json = boost::json;
using testing::DecodedChunk;
using testing::DecodedColumn;
using testing::DecodedStream;

// The result points into the chunk, so it is good only as long as the chunk's streams stay in
// place; null means no stream has that name.
const DecodedStream* FindStream(const DecodedChunk& chunk, std::string_view name) {
  for (const auto& stream : chunk.Streams) {
    if (stream.Name == name) return &stream;
  }
  return nullptr;
}

const DecodedColumn* FindColumn(const DecodedStream& stream, std::string_view name) {
  for (const auto& column : stream.Columns) {
    if (column.Name == name) return &column;
  }
  return nullptr;
}

// The value of a column in one row; none when the column is missing or the
// row has no value.
std::optional<std::int64_t> At(const DecodedColumn* column, std::size_t row) {
  if (column == nullptr || row >= column->Rows.size()) return std::nullopt;
  return column->Rows[row];
}

std::optional<std::int64_t> IntMember(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  if (value == nullptr) return std::nullopt;
  // Boost.JSON holds a number in one of three forms, so each is tried; a double loses its
  // fraction, 2.7 becoming 2.
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64()) return static_cast<std::int64_t>(value->as_uint64());
  if (value->is_double()) return static_cast<std::int64_t>(value->as_double());
  return std::nullopt;
}

std::optional<std::int64_t> Param(const DecodedChunk& chunk, std::string_view name) {
  const json::value* params = chunk.Header.if_contains("params");
  if (params == nullptr || !params->is_object()) return std::nullopt;
  return IntMember(params->as_object(), name);
}

std::string Text(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::string ScopeOf(const DecodedChunk& chunk) {
  return chunk.Header.contains("task_id") ? std::string(kLineScope) : std::string(kPhaseScope);
}

// The block a chunk came from: a line task by its id, a phase by its test
// and number. Byte counters and train receive times only compare within one.
std::string BlockOf(const DecodedChunk& chunk) {
  if (chunk.Header.contains("task_id")) return "task:" + Text(chunk.Header, "task_id");
  return "test:" + Text(chunk.Header, "test_id") + ":" + std::to_string(IntMember(chunk.Header, "phase").value_or(0));
}

// Null marks a kind with no main stream known here; Add then counts the rows of all its streams
// instead.
const char* MainStream(std::string_view kind) {
  if (kind == "udp_echo" || kind == "tcp_echo") return "msg";
  if (kind == "udp_train") return "pkt";
  if (kind == "tcp_bulk") return "bytes";
  if (kind == "connect") return "conn";
  if (kind == "hold") return "hold";
  return nullptr;
}

// The smallest and largest value added, in whatever order they came. Seen is needed because 0 can
// be a real value: without it, a first value of 5000 would give a range starting at 0.
struct Span {
  std::int64_t First = 0;
  std::int64_t Last = 0;
  bool Seen = false;

  void Add(std::int64_t value) {
    First = Seen ? std::min(First, value) : value;
    Last = Seen ? std::max(Last, value) : value;
    Seen = true;
  }
  std::int64_t Width() const { return Seen ? Last - First : 0; }
};

struct Group {
  KindSummary Summary;
  // Single samples are kept, since a median or p99 cannot be worked out from the figures of
  // separate chunks.
  std::vector<std::int64_t> RttUs;
  std::int64_t Judged = 0;
  std::int64_t Lost = 0;
  // Bytes moved, and the time they took, per block.
  std::map<std::string, std::int64_t> Bytes;
  std::map<std::string, Span> Time;
  // tcp_bulk: the cumulative counter of each connection of each block.
  std::map<std::pair<std::string, std::int64_t>, Span> Counters;
};

void AddEcho(Group& group, const DecodedStream& msg) {
  const DecodedColumn* t1 = FindColumn(msg, "t1");
  const DecodedColumn* t4 = FindColumn(msg, "t4");
  for (std::size_t row = 0; row < static_cast<std::size_t>(msg.Count); ++row) {
    ++group.Judged;
    const auto sent = At(t1, row);
    const auto back = At(t4, row);
    // A row missing either time counts as lost and gives no RTT sample; t1 = 1000 and t4 = 1800
    // give a sample of 800 us.
    if (sent && back) {
      group.RttUs.push_back(*back - *sent);
    } else {
      ++group.Lost;
    }
  }
}

void AddTrain(Group& group, const DecodedChunk& chunk, const DecodedStream& pkt) {
  const std::string block = BlockOf(chunk);
  const DecodedColumn* received = FindColumn(pkt, "t_recv");
  std::int64_t arrived = 0;
  for (std::size_t row = 0; row < static_cast<std::size_t>(pkt.Count); ++row) {
    if (const auto at = At(received, row)) {
      ++arrived;
      group.Time[block].Add(*at);
    }
  }
  // Every sequence number of the fragment's range without an arrival is a
  // lost packet, whether or not the fragment carries a row for it.
  const std::int64_t from = Param(chunk, "_seq_from").value_or(0);
  // The end of the range is exclusive: from 100 to 200 with 97 arrivals is 100 judged and 3 lost.
  // Without an end, the arrivals themselves set the range and the loss is 0.
  const std::int64_t to = Param(chunk, "_seq_to").value_or(from + arrived);
  // The larger of the two is taken so that more arrivals than the range holds cannot make the loss
  // negative.
  const std::int64_t expected = std::max(to - from, arrived);
  group.Judged += expected;
  group.Lost += expected - arrived;
  group.Bytes[block] += arrived * Param(chunk, "size").value_or(0);
}

void AddBulk(Group& group, const DecodedChunk& chunk, const DecodedStream& bytes) {
  const std::string block = BlockOf(chunk);
  const DecodedColumn* ts = FindColumn(bytes, "ts");
  const DecodedColumn* conn = FindColumn(bytes, "conn");
  const DecodedColumn* count = FindColumn(bytes, "bytes");
  for (std::size_t row = 0; row < static_cast<std::size_t>(bytes.Count); ++row) {
    const auto at = At(ts, row);
    const auto moved = At(count, row);
    if (!at || !moved) continue;
    group.Time[block].Add(*at);
    // The counter is cumulative, so rows are not summed; only its range matters. Each connection
    // needs a span of its own, because mixing two counters would measure the gap between them
    // rather than the bytes moved. Rows without a connection number share number 0.
    group.Counters[{block, At(conn, row).value_or(0)}].Add(*moved);
  }
  if (const DecodedStream* info = FindStream(chunk, "tcp_info")) {
    const DecodedColumn* srtt = FindColumn(*info, "srtt_us");
    for (std::size_t row = 0; row < static_cast<std::size_t>(info->Count); ++row) {
      // Zero and negative values are left out, so they cannot pull the median down.
      if (const auto value = At(srtt, row); value && *value > 0) group.RttUs.push_back(*value);
    }
  }
}

void AddConnect(Group& group, const DecodedStream& attempts) {
  const DecodedColumn* outcome = FindColumn(attempts, "outcome");
  const DecodedColumn* tcp = FindColumn(attempts, "tcp_us");
  for (std::size_t row = 0; row < static_cast<std::size_t>(attempts.Count); ++row) {
    ++group.Judged;
    // Outcome 0 is the only success; a row without an outcome reads as -1 and so counts as lost.
    if (At(outcome, row).value_or(-1) != 0) ++group.Lost;
    if (const auto took = At(tcp, row)) group.RttUs.push_back(*took);
  }
}

void Add(Group& group, const DecodedChunk& chunk) {
  KindSummary& summary = group.Summary;
  ++summary.Chunks;
  if (const json::value* clock = chunk.Header.if_contains("clock"); clock != nullptr && clock->is_object()) {
    // Each chunk with a clock object overwrites the last offset, so the order of the chunks passed
    // to Summarize decides which one stays.
    summary.ClockOffsetUs = IntMember(clock->as_object(), "probe_offset_us");
  }
  const char* mainName = MainStream(summary.Kind);
  const DecodedStream* main = mainName != nullptr ? FindStream(chunk, mainName) : nullptr;
  if (mainName == nullptr) {
    for (const auto& stream : chunk.Streams) summary.Rows += stream.Count;
    return;
  }
  // The chunk itself has been counted already, but without its main stream it adds no rows or
  // samples.
  if (main == nullptr) return;
  summary.Rows += main->Count;
  if (summary.Kind == "udp_echo" || summary.Kind == "tcp_echo") {
    AddEcho(group, *main);
  } else if (summary.Kind == "udp_train") {
    AddTrain(group, chunk, *main);
  } else if (summary.Kind == "tcp_bulk") {
    AddBulk(group, chunk, *main);
  } else if (summary.Kind == "connect") {
    AddConnect(group, *main);
  }
}

// Call once per group, after its last chunk: the counter widths are added onto Bytes, so a second
// call would count them twice.
void Finish(Group& group) {
  KindSummary& summary = group.Summary;
  if (const auto median = NearestRank(group.RttUs, 0.5)) summary.RttMedianMs = static_cast<double>(*median) / 1000.0;
  if (const auto p99 = NearestRank(group.RttUs, 0.99)) summary.RttP99Ms = static_cast<double>(*p99) / 1000.0;
  if (group.Judged > 0) {
    summary.LossPercent = 100.0 * static_cast<double>(group.Lost) / static_cast<double>(group.Judged);
  }
  // Joins the connections of a block: counters running from 1000 to 5000 and from 0 to 3000 add
  // 4000 and 3000, so 7000 bytes for the block.
  for (const auto& [key, counter] : group.Counters) group.Bytes[key.first] += counter.Width();
  std::int64_t bytes = 0;
  std::int64_t micros = 0;
  for (const auto& [block, moved] : group.Bytes) {
    bytes += moved;
    // Block times are summed, so idle time between two blocks does not lower the throughput.
    // Connections of one block share a single span, and their parallel time is counted once.
    micros += group.Time[block].Width();
  }
  if (micros > 0 && (summary.Kind == "tcp_bulk" || summary.Kind == "udp_train")) {
    // Bits per microsecond equal Mbit/s, so no further scaling is needed: 1250000 bytes in 1000000
    // us give 10.
    summary.ThroughputMbps = static_cast<double>(bytes) * 8.0 / static_cast<double>(micros);
  }
}

std::string Fixed(const std::optional<double>& value, const char* format) {
  if (!value) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}

}  // namespace

std::optional<std::int64_t> NearestRank(std::vector<std::int64_t> values, double fraction) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // Ranks count from 1, hence the minus one below: for five values, 0.5 gives 2.5, rounded up to
  // rank 3, index 2. The clamp keeps the index inside the list.
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::vector<KindSummary> Summarize(std::span<const DecodedChunk> chunks, std::span<const SummaryGroup> expected) {
  std::vector<Group> groups;
  const auto find = [&](const std::string& scope, const std::string& kind) -> Group& {
    for (auto& group : groups) {
      if (group.Summary.Scope == scope && group.Summary.Kind == kind) return group;
    }
    // Growing the vector can move the groups, so a reference returned earlier must not be used
    // after another call; the callers below use each one at once.
    Group& added = groups.emplace_back();
    added.Summary.Scope = scope;
    added.Summary.Kind = kind;
    return added;
  };
  // Looking up the expected groups first creates them, which fixes their order and keeps an entry
  // for those that get no chunk.
  for (const auto& group : expected) find(group.Scope, group.Kind);
  for (const auto& chunk : chunks) Add(find(ScopeOf(chunk), Text(chunk.Header, "kind")), chunk);
  std::vector<KindSummary> summaries;
  for (auto& group : groups) {
    Finish(group);
    summaries.push_back(group.Summary);
  }
  return summaries;
}

std::vector<std::string> FormatSummary(std::string_view agent, std::span<const KindSummary> summaries) {
  std::vector<std::string> lines;
  for (const auto& summary : summaries) {
    const std::string clock = summary.ClockOffsetUs ? std::to_string(*summary.ClockOffsetUs) + " us" : "-";
    char line[256];
    // A string_view need not end in a null byte, so the agent is printed with its length. The
    // strings made by Fixed live until this call ends, which keeps their c_str pointers usable. A
    // line longer than the buffer is cut at 255 characters.
    std::snprintf(line, sizeof line,
                  "%-8.*s %-5s %-9s rows %6lld  rtt p50 %8s ms  p99 %8s ms  loss %6s %%  throughput %8s Mbit/s  "
                  "clock offset %s",
                  static_cast<int>(agent.size()), agent.data(), summary.Scope.c_str(), summary.Kind.c_str(),
                  static_cast<long long>(summary.Rows), Fixed(summary.RttMedianMs, "%.3f").c_str(),
                  Fixed(summary.RttP99Ms, "%.3f").c_str(), Fixed(summary.LossPercent, "%.1f").c_str(),
                  Fixed(summary.ThroughputMbps, "%.1f").c_str(), clock.c_str());
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace varnel::lab
