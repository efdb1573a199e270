// Chunk encoding of one flush of an echo block: 16384 rows of the "msg"
// stream, with and without the Brotli stage.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "varnel/protocol/raw_chunk.hpp"

namespace {

using varnel::ColumnEnc;
using varnel::ColumnRole;
using varnel::ColumnType;
using varnel::RawChunk;
using varnel::RawColumn;
using varnel::RawStream;

constexpr std::int32_t kRows = 16384;

// Values starts empty with room for kRows. A nullable column also gets an engaged but empty
// Present list, and EchoStream tests that optional to decide whether a row needs a presence flag.
RawColumn Column(const char* name, ColumnType type, ColumnEnc enc, bool nullable, ColumnRole role) {
  RawColumn c;
  c.Name = name;
  c.Type = type;
  c.Enc = enc;
  c.Nullable = nullable;
  c.Role = role;
  c.Values.reserve(kRows);
  if (nullable) c.Present.emplace();
  return c;
}

// 100 requests a second with a little send jitter, round trips around 20 ms,
// agent clock 3 s ahead, one request in a hundred lost.
RawStream EchoStream() {
  RawStream s;
  s.Name = "msg";
  s.Count = kRows;
  s.Columns.push_back(Column("seq", ColumnType::U32, ColumnEnc::Delta, false, ColumnRole::None));
  s.Columns.push_back(Column("size", ColumnType::U16, ColumnEnc::Plain, false, ColumnRole::None));
  s.Columns.push_back(Column("t1", ColumnType::I64, ColumnEnc::Delta, false, ColumnRole::TsProbe));
  s.Columns.push_back(Column("t2", ColumnType::I64, ColumnEnc::Delta, true, ColumnRole::TsAgent));
  s.Columns.push_back(Column("t3", ColumnType::I64, ColumnEnc::Delta, true, ColumnRole::TsAgent));
  s.Columns.push_back(Column("t4", ColumnType::I64, ColumnEnc::Delta, true, ColumnRole::TsProbe));
  // The fixed seed gives the same rows on every run, so the reported sizes can be compared between
  // runs.
  std::mt19937_64 random(1);
  std::int64_t t1 = 8'000'000'000;
  for (std::int32_t i = 0; i < kRows; ++i) {
    // In microseconds: 10,000 to 10,199 between sends.
    t1 += 10'000 + static_cast<std::int64_t>(random() % 200);
    const std::int64_t rtt = 20'000 + static_cast<std::int64_t>(random() % 3'000);
    const bool lost = random() % 100 == 0;
    const std::int64_t t2 = t1 + 3'000'000 + rtt / 2;
    // Must keep the order in which the columns were added, since the loop below pairs them by
    // index. With t1 = 8,010,000,000 and rtt = 20,000, t2 is 8,013,010,000, t3 is 8,013,010,015
    // and t4 is 8,010,020,000.
    const std::int64_t values[] = {i, 64, t1, t2, t2 + 15, t1 + rtt};
    for (std::size_t c = 0; c < s.Columns.size(); ++c) {
      s.Columns[c].Values.push_back(values[c]);
      // A lost row still pushes its values and is only flagged absent, so Values and Present both
      // end with kRows entries, in step with Count.
      if (s.Columns[c].Present) s.Columns[c].Present->push_back(!lost);
    }
  }
  return s;
}

RawChunk EchoChunk() {
  RawChunk chunk;
  chunk.Header.Kind = "udp_echo";
  chunk.Header.AgentId = dravin::NodeId("agent-1");
  chunk.Header.ProbeId = varnel::ProbeId("probe-1");
  chunk.Header.Params = boost::json::object{{"rate_pps", 100}, {"size", 64}};
  chunk.Header.Port = 7444;
  chunk.Header.StartUtcMs = 1766336400000;
  // 16384 rows at 100 a second last 163.84 s.
  chunk.Header.DurationMs = 163840;
  chunk.Streams.push_back(EchoStream());
  return chunk;
}

void BM_ChunkBody(benchmark::State& state) {
  // Built once, before the timed loop, so that only the encoding is measured.
  RawChunk chunk = EchoChunk();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = chunk.EncodeBody();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChunkBody)->Unit(benchmark::kMicrosecond);

void BM_ChunkEncode(benchmark::State& state) {
  RawChunk chunk = EchoChunk();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = chunk.Encode();
    bytes = frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  // Items are rows, so both benchmarks report rows per second and can be compared directly.
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChunkEncode)->Unit(benchmark::kMicrosecond);

}  // namespace
