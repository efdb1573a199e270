/*
 * Ships small measurement streams through a real outbox and checks the chunks that come out, both
 * as exact header text and as decoded rows. A fixture owns the outbox, the clock estimator and the
 * manual time source, and the shipper under test works on those same objects. A test therefore
 * feeds the estimator first, then ships, then drains the outbox and decodes what was queued.
 * Draining moves past frames without removing them, so a later drain returns only newer chunks
 * while the outbox count still includes the old ones.
 */
#include "varnel/probe/fragment_shipper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "support/chunk_decoder.hpp"
#include "support/manual_time_provider.hpp"
#include "varnel/protocol/identifiers.hpp"

namespace varnel {
namespace {

using dravin::testing::ManualTimeProvider;
using testing::DecodedChunk;

// Values holds one entry per row even where the row is absent; such an entry is a placeholder that
// Present masks out. Leaving Present out means the column carries no mask at all, as the two
// non-nullable columns of the echo stream do.
RawColumn Column(std::string name, ColumnType type, ColumnEnc enc, bool nullable, ColumnRole role,
                 std::vector<std::int64_t> values, std::optional<std::vector<bool>> present = std::nullopt) {
  RawColumn column;
  column.Name = std::move(name);
  column.Type = type;
  column.Enc = enc;
  column.Nullable = nullable;
  column.Role = role;
  column.Values = std::move(values);
  column.Present = std::move(present);
  return column;
}

// An echo-like stream of three rows, one of them without an answer.
RawStream EchoStream() {
  RawStream stream;
  stream.Name = "echo";
  stream.Count = 3;
  // Each column has exactly Count entries. In "rtt_us" the 0 of the second row is masked as
  // absent, while the -1 of the third row is a real value, so a decoder that treated either number
  // as a marker would be caught.
  stream.Columns = {
      Column("seq", ColumnType::U32, ColumnEnc::Delta, false, ColumnRole::None, {1, 2, 3}),
      Column("t_send", ColumnType::I64, ColumnEnc::Delta, false, ColumnRole::TsProbe, {1'000, 2'000, 3'500}),
      Column("rtt_us", ColumnType::I64, ColumnEnc::Plain, true, ColumnRole::None, {800, 0, -1},
             std::vector<bool>{true, false, true}),
  };
  return stream;
}

struct ShippedChunk {
  std::uint8_t Channel = 0;
  ChunkId Id;
  DecodedChunk Chunk;
};

class FragmentShipperTest : public ::testing::Test {
 protected:
  // Every frame queued so far, oldest first, decoded.
  std::vector<ShippedChunk> Shipped() {
    std::vector<ShippedChunk> shipped;
    // Taking a frame advances the outbox's read position, so the loop ends once the queued frames
    // have been seen and a second call starts after them.
    while (auto frame = outbox->TryTakeNext(std::numeric_limits<std::int64_t>::max())) {
      const auto data = frame->Data();
      EXPECT_GE(data.size(), dravin::Outbox::HeaderBytes);
      ShippedChunk chunk;
      // The frame header is one channel byte, then the 16-byte chunk id; the chunk itself starts
      // after HeaderBytes.
      chunk.Channel = data[0];
      chunk.Id = ChunkId::FromBytes(data.subspan(1, 16));
      chunk.Chunk = testing::DecodeFrame(data.subspan(dravin::Outbox::HeaderBytes));
      shipped.push_back(std::move(chunk));
    }
    return shipped;
  }

  // Works only when earlier frames have already been drained, because it expects exactly one new
  // chunk. Kind, start time and port are fixed here, and the expected header text of the first
  // test repeats them.
  ShippedChunk ShipOne(const FragmentScope& scope, std::int32_t durationMs, const boost::json::object& params = {}) {
    shipper.Ship("udp_echo", scope, {EchoStream()}, params, 1'767'225'600'123, durationMs, 7443);
    auto shipped = Shipped();
    EXPECT_EQ(shipped.size(), 1u);
    // The size check above does not stop the test, so an empty result yields a default chunk
    // instead of calling front() on an empty vector.
    return shipped.empty() ? ShippedChunk{} : shipped.front();
  }

  ManualTimeProvider time;
  std::shared_ptr<dravin::Outbox> outbox =
      std::make_shared<dravin::Outbox>(dravin::Outbox::AgentSessionMaxBytes, dravin::Outbox::UnlimitedEntries);
  std::shared_ptr<ClockEstimator> estimator = std::make_shared<ClockEstimator>();
  // Members are built in declaration order, so the shipper has to stay below the outbox, estimator
  // and time source it is constructed from.
  FragmentShipper shipper{outbox, estimator, time, "agt-1", "prb-1"};
};

TEST_F(FragmentShipperTest, QueuesOneChunkWithTheWholeHeaderOnTheChunkChannel) {
  // The expected offset is the middle argument minus the midpoint of the outer two: 5,000,500 -
  // (1,000 + 2,000) / 2 = 4,999,000, which is the "probe_offset_us" in the header text below.
  estimator->Add(1'000, 5'000'500, 2'000);
  const ShippedChunk shipped =
      ShipOne(FragmentScope::ForPhase(TestId("t-1"), 2), 1500, boost::json::parse(R"({"size":64,"rate_hz":10.5})").as_object());

  EXPECT_EQ(shipped.Channel, 17);
  // Member by member, in the written order: chunk id and nodes, the
  // measurement, the clock with the estimator's offset, the layout, and
  // "ip_version" last, "ipv4" even for an IPv6 session.
  EXPECT_EQ(shipped.Chunk.HeaderText,
            R"({"chunk_id":")" + shipped.Id.ToString() +
                R"(","container_version":1,"kind":"udp_echo","test_id":"t-1","phase":2,"agent_id":"agt-1",)"
                R"("probe_id":"prb-1","params":{"size":64,"rate_hz":10.5},"port":7443,)"
                R"("start_utc_ms":1767225600123,"duration_ms":1500,"partial":false,)"
                R"("clock":{"agent_mono_us":0,"utc_ms":0,"probe_offset_us":4999000,"probe_drift_ppb":0},)"
                R"("streams":[{"name":"echo","count":3,"columns":[)"
                R"({"name":"seq","type":"u32","enc":"delta","nullable":false},)"
                R"({"name":"t_send","type":"i64","enc":"delta","nullable":false,"role":"ts_probe"},)"
                R"({"name":"rtt_us","type":"i64","enc":"plain","nullable":true}]}],"ip_version":"ipv4"})");

  // The outbox key is the chunk id: a version-7 UUID of the time source's
  // current millisecond.
  const auto& bytes = shipped.Id.Bytes();
  // The high four bits of byte 6 carry the UUID version, and the top two bits of byte 8 carry the
  // variant, binary 10.
  EXPECT_EQ(bytes[6] >> 4, 7);
  EXPECT_EQ(bytes[8] >> 6, 2);
  std::int64_t stamp = 0;
  // The first six bytes are a big-endian millisecond count, so each step moves the sum up by one
  // byte: 0x01 followed by 0x02 gives 0x0102, or 258.
  for (int i = 0; i < 6; ++i) stamp = (stamp << 8) | bytes[i];
  EXPECT_EQ(stamp, std::chrono::duration_cast<std::chrono::milliseconds>(time.UtcNow().time_since_epoch()).count());
  // The chunk was already taken by the drain, yet its key must still be found.
  EXPECT_TRUE(outbox->Contains(bytes));

  ASSERT_EQ(shipped.Chunk.Streams.size(), 1u);
  const auto& columns = shipped.Chunk.Streams[0].Columns;
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_THAT(columns[1].Rows, ::testing::ElementsAre(1'000, 2'000, 3'500));
  // The masked row comes back as no value rather than as its stored 0, and -1 survives as data.
  EXPECT_THAT(columns[2].Rows, ::testing::ElementsAre(800, std::nullopt, -1));
}

TEST_F(FragmentShipperTest, FillsScopeDurationAndParamsAsGiven) {
  struct Case {
    const char* name;
    FragmentScope scope;
    std::int32_t durationMs;
    boost::json::object params;
    // Members of the header that depend on the case.
    const char* taskId;
    const char* testId;
    // Empty means the member must be missing from the header. Phase 0 is a real phase and must be
    // written, which the "t-9" case checks.
    std::optional<std::int64_t> phase;
    // Durations below 1 are expected as 1: 0, -250 and the lowest 32-bit value all give 1, while 5
    // stays 5.
    std::int64_t duration;
    const char* paramsText;
  };
  const std::vector<Case> cases = {
      {"a line task", FragmentScope::ForTask(TaskId("task-7")), 10'000, {}, "task-7", nullptr, std::nullopt, 10'000,
       "{}"},
      {"a phase", FragmentScope::ForPhase(TestId("t-9"), 0), 1, {}, nullptr, "t-9", 0, 1, "{}"},
      {"a zero duration", FragmentScope::ForTask(TaskId("a")), 0, {}, "a", nullptr, std::nullopt, 1, "{}"},
      {"a negative duration", FragmentScope::ForTask(TaskId("a")), -250, {}, "a", nullptr, std::nullopt, 1, "{}"},
      {"the lowest duration", FragmentScope::ForTask(TaskId("a")), std::numeric_limits<std::int32_t>::min(), {},
       "a", nullptr, std::nullopt, 1, "{}"},
      {"no scope at all", FragmentScope{}, 5, {}, nullptr, nullptr, std::nullopt, 5, "{}"},
      {"parameters of every kind, in their order",
       FragmentScope::ForTask(TaskId("a")),
       5,
       boost::json::parse(R"({"tls":true,"direction":"rev","streams":4,"note":null})").as_object(),
       "a",
       nullptr,
       std::nullopt,
       5,
       R"({"tls":true,"direction":"rev","streams":4,"note":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const boost::json::object header = ShipOne(c.scope, c.durationMs, c.params).Chunk.Header;

    // A missing member gives nullopt. A member that is present but null makes as_string throw, so
    // it cannot pass for a missing one.
    const auto text = [&](const char* member) -> std::optional<std::string> {
      const auto* value = header.if_contains(member);
      if (value == nullptr) return std::nullopt;
      return std::string(value->as_string());
    };
    EXPECT_EQ(text("task_id"), c.taskId ? std::optional<std::string>(c.taskId) : std::nullopt);
    EXPECT_EQ(text("test_id"), c.testId ? std::optional<std::string>(c.testId) : std::nullopt);
    EXPECT_EQ(header.contains("phase") ? std::optional(header.at("phase").as_int64()) : std::nullopt, c.phase);
    EXPECT_EQ(header.at("duration_ms").as_int64(), c.duration);
    // Comparing serialized text also checks member order, since the JSON object keeps insertion
    // order.
    EXPECT_EQ(boost::json::serialize(header.at("params")), c.paramsText);
    EXPECT_FALSE(header.contains("target"));
    // The last case passes a "direction" parameter, which must stay nested in "params" and not
    // surface at the top level.
    EXPECT_FALSE(header.contains("direction"));
  }
}

TEST_F(FragmentShipperTest, EveryCallIsAChunkOfItsOwn) {
  // Before any clock sample the offset is 0; two chunks in one millisecond
  // still have two ids, and both stay queued.
  shipper.Ship("connect", FragmentScope::ForTask(TaskId("a")), {}, {}, 5, 1, 1);
  shipper.Ship("connect", FragmentScope::ForTask(TaskId("a")), {}, {}, 5, 1, 1);
  const auto shipped = Shipped();
  ASSERT_EQ(shipped.size(), 2u);
  EXPECT_NE(shipped[0].Id, shipped[1].Id);
  // Both frames have been drained by now, so this shows that taking them leaves them in the
  // outbox.
  EXPECT_EQ(outbox->Count(), 2u);
  for (const auto& chunk : shipped) {
    EXPECT_EQ(chunk.Chunk.Header.at("clock").at("probe_offset_us").as_int64(), 0);
    EXPECT_EQ(boost::json::serialize(chunk.Chunk.Header.at("streams")), "[]");
    EXPECT_TRUE(chunk.Chunk.Streams.empty());
  }

  // A later sample shows in the next chunk.
  estimator->Add(0, -300, 100);
  shipper.Ship("connect", FragmentScope::ForTask(TaskId("a")), {}, {}, 5, 1, 1);
  // The drain returns only the third chunk, at index 0. Its offset is -300 - (0 + 100) / 2 = -350,
  // so negative offsets are kept as they are.
  EXPECT_EQ(Shipped().at(0).Chunk.Header.at("clock").at("probe_offset_us").as_int64(), -350);
}

TEST_F(FragmentShipperTest, AStreamThatBreaksItsInvariantsFailsTheFlushAndQueuesNothing) {
  RawStream broken = EchoStream();
  // The columns still hold three values each, so the row count no longer matches them.
  broken.Count = 4;
  EXPECT_THROW(shipper.Ship("udp_echo", FragmentScope::ForTask(TaskId("a")), {broken}, {}, 0, 1, 1),
               dravin::ArgumentException);
  EXPECT_EQ(outbox->Count(), 0u);
}

}  // namespace
}  // namespace varnel
