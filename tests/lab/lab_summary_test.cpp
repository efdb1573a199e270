// The lab's figures from hand-made decoded chunks: each case is a chunk (or
// two) whose right answer can be worked out on paper.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lab/lab_summary.hpp"

namespace varnel::lab {
namespace {

using testing::DecodedChunk;
using testing::DecodedColumn;
using testing::DecodedStream;
using Rows = std::vector<std::optional<std::int64_t>>;

// Builds decoded chunks in memory and checks the figures that Summarize works out from them. The
// helpers nest from the inside out: rows go into a column, columns into a stream, and streams into
// a chunk whose header sets the kind, the scope, the parameters and the clock offset. The tests
// then compare loss, round-trip times and throughput with numbers worked out by hand. An empty
// optional in a row is a value that was not measured, and one in a summary is a figure the chunks
// do not yield. The grouping test also passes its summaries on to FormatSummary.
DecodedColumn Column(std::string name, Rows rows) {
  DecodedColumn column;
  column.Name = std::move(name);
  column.Rows = std::move(rows);
  return column;
}

DecodedStream Stream(std::string name, std::vector<DecodedColumn> columns) {
  DecodedStream stream;
  stream.Name = std::move(name);
  // The count comes from the first column, so the columns of one stream should be equally long. It
  // has to be read before the next statement moves the columns away.
  stream.Count = columns.empty() ? 0 : static_cast<std::int64_t>(columns.front().Rows.size());
  stream.Columns = std::move(columns);
  return stream;
}

// A phase chunk by default; `task` makes it a line task's.
DecodedChunk Chunk(std::string kind, std::vector<DecodedStream> streams, boost::json::object params = {},
                   std::int64_t offsetUs = 0, std::string task = "") {
  DecodedChunk chunk;
  chunk.Header["kind"] = kind;
  // The header gets either a task id or a test id with a phase. That choice is what the grouping
  // test sees as scope "line" or "phase".
  if (task.empty()) {
    chunk.Header["test_id"] = "lab-test";
    chunk.Header["phase"] = 1;
  } else {
    chunk.Header["task_id"] = task;
  }
  chunk.Header["params"] = std::move(params);
  chunk.Header["clock"] = boost::json::object{{"probe_offset_us", offsetUs}};
  chunk.Streams = std::move(streams);
  return chunk;
}

TEST(LabSummaryTest, NearestRankPicksTheRankNotAnAverage) {
  struct Case {
    std::vector<std::int64_t> Values;
    double Fraction;
    std::optional<std::int64_t> Expected;
  };
  // The rank is the fraction times the count, rounded up and counted from 1 in sorted order: 0.99
  // * 10 = 9.9 gives rank 10. Unsorted inputs show that the caller need not sort, and an empty
  // list gives no value rather than 0.
  const std::vector<Case> cases = {
      {{}, 0.5, std::nullopt},
      {{7}, 0.99, 7},
      {{4, 1, 3, 2}, 0.5, 2},       // rank 2 of 4, not 2.5
      {{5, 1, 4, 2, 3}, 0.5, 3},    // rank 3 of 5
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.99, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(NearestRank(c.Values, c.Fraction), c.Expected);
}

TEST(LabSummaryTest, EchoRowsWithoutAReplyAreLossAndTheRestGiveTheRtt) {
  // RTTs 100, 300, 200 us; the fourth request never came back.
  const DecodedChunk chunk = Chunk(
      "udp_echo", {Stream("msg", {Column("size", {64, 64, 64, 64}), Column("t1", {1000, 2000, 3000, 4000}),
                                  Column("t4", {1100, 2300, 3200, std::nullopt})})},
      {}, -42);
  const auto summaries = Summarize(std::span(&chunk, 1));
  ASSERT_EQ(summaries.size(), 1u);
  const KindSummary& s = summaries[0];
  EXPECT_EQ(s.Scope, "phase");
  EXPECT_EQ(s.Kind, "udp_echo");
  EXPECT_EQ(s.Rows, 4);
  // Sorted, the three replies are 100, 200 and 300 us. Rank 2 (1.5 rounded up) is 0.2 ms, and rank
  // 3 (2.97 rounded up) is 0.3 ms. The lost request counts in Rows and in the loss, 1 of 4, but
  // not among the times.
  EXPECT_DOUBLE_EQ(*s.RttMedianMs, 0.2);
  EXPECT_DOUBLE_EQ(*s.RttP99Ms, 0.3);
  EXPECT_DOUBLE_EQ(*s.LossPercent, 25.0);
  EXPECT_FALSE(s.ThroughputMbps.has_value());
  EXPECT_EQ(s.ClockOffsetUs, -42);
}

TEST(LabSummaryTest, TrainLossCountsTheWholeRangeOfTheFragment) {
  // Packets 0..4 of 1000 bytes were sent; 0, 1 and 3 arrived over 2 ms
  // (the fragment carries no row for the lost ones).
  const DecodedChunk chunk = Chunk(
      "udp_train",
      {Stream("pkt", {Column("t_recv", {10000, 11000, 12000})}),
       Stream("step", {Column("index", {0})})},
      boost::json::object{{"size", 1000}, {"_seq_from", 0}, {"_seq_to", 5}});
  // Taking the summary by value copies it out of the returned temporary, which is gone after this
  // statement.
  const auto s = Summarize(std::span(&chunk, 1)).at(0);
  EXPECT_EQ(s.Rows, 3);
  // "_seq_to" is exclusive: 5 - 0 = 5 packets were sent and 3 arrived, so 2 of 5 are lost. The
  // rows alone could not show this.
  EXPECT_DOUBLE_EQ(*s.LossPercent, 40.0);
  // 3000 bytes in 2000 us: 12 Mbit/s.
  EXPECT_DOUBLE_EQ(*s.ThroughputMbps, 12.0);
  EXPECT_FALSE(s.RttMedianMs.has_value());
}

TEST(LabSummaryTest, BulkThroughputSumsTheConnectionsCountersAcrossFragments) {
  // Two connections sampled at 0 and 1 ms, then at 2 ms in a second
  // fragment; the counters are cumulative.
  const DecodedChunk first = Chunk(
      "tcp_bulk",
      {Stream("bytes", {Column("ts", {0, 0, 1000, 1000}), Column("conn", {0, 1, 0, 1}),
                        Column("bytes", {100, 0, 600, 250})}),
       Stream("tcp_info", {Column("srtt_us", {40, 0, 60})})});
  const DecodedChunk second = Chunk(
      "tcp_bulk", {Stream("bytes", {Column("ts", {2000, 2000}), Column("conn", {0, 1}), Column("bytes", {1100, 500})})});
  const std::vector<DecodedChunk> chunks = {first, second};
  const auto s = Summarize(chunks).at(0);
  EXPECT_EQ(s.Chunks, 2);
  EXPECT_EQ(s.Rows, 6);
  // (1100 - 100) + (500 - 0) bytes in 2000 us: 6 Mbit/s.
  EXPECT_DOUBLE_EQ(*s.ThroughputMbps, 6.0);
  // Kernel samples of 0 are not estimates yet.
  EXPECT_DOUBLE_EQ(*s.RttMedianMs, 0.04);
  EXPECT_DOUBLE_EQ(*s.RttP99Ms, 0.06);
  EXPECT_FALSE(s.LossPercent.has_value());
}

TEST(LabSummaryTest, ConnectFailuresAreLossAndOnlyConnectsHaveATime) {
  const DecodedChunk chunk =
      Chunk("connect", {Stream("conn", {Column("tcp_us", {150, std::nullopt, 250}), Column("outcome", {0, 2, 0})})});
  const auto s = Summarize(std::span(&chunk, 1)).at(0);
  EXPECT_EQ(s.Rows, 3);
  // One outcome of three is not 0. A third has no exact binary form, hence the tolerance.
  EXPECT_NEAR(*s.LossPercent, 100.0 / 3.0, 1e-9);
  EXPECT_DOUBLE_EQ(*s.RttMedianMs, 0.15);
  EXPECT_DOUBLE_EQ(*s.RttP99Ms, 0.25);
}

TEST(LabSummaryTest, GroupsByScopeAndKindExpectedOnesFirstAndTheLatestClockWins) {
  const std::vector<DecodedChunk> chunks = {
      Chunk("hold", {Stream("hold", {Column("event", {0, 1})})}, {}, 5, "line-hold"),
      Chunk("hold", {Stream("hold", {Column("event", {0, 3})})}, {}, 7),
      Chunk("hold", {Stream("hold", {Column("event", {3})})}, {}, 9, "line-hold"),
  };
  // Groups named here come first and in this order, even when no chunk belongs to them. Groups
  // found just in the chunks follow, so the phase "hold" comes third.
  const std::vector<SummaryGroup> expected = {{"line", "udp_train"}, {"line", "hold"}};
  const auto summaries = Summarize(chunks, expected);
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[0].Kind, "udp_train");
  EXPECT_EQ(summaries[0].Rows, 0);
  EXPECT_EQ(summaries[0].Chunks, 0);
  EXPECT_EQ(summaries[1].Scope, "line");
  // The two chunks of the line task are merged, 2 + 1 rows, although a phase chunk of the same
  // kind lies between them. The offset is that of the later one, 9 and not 5.
  EXPECT_EQ(summaries[1].Rows, 3);
  EXPECT_EQ(summaries[1].ClockOffsetUs, 9);
  EXPECT_EQ(summaries[2].Scope, "phase");
  EXPECT_EQ(summaries[2].Rows, 2);
  EXPECT_EQ(summaries[2].ClockOffsetUs, 7);

  const auto lines = FormatSummary("agent-a", summaries);
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 can match at the start alone, so this is a prefix test that also fixes
  // the column widths.
  EXPECT_EQ(lines[0].rfind("agent-a  line  udp_train rows      0", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("rtt p50        - ms"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("clock offset -"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("clock offset 9 us"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace varnel::lab
