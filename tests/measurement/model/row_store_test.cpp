#include "varnel/measurement/model/row_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dravin/core/errors.hpp"
#include "varnel/measurement/model/driver_log.hpp"
#include "varnel/measurement/model/echo_rows.hpp"
#include "varnel/protocol/kinds.hpp"

namespace varnel {
namespace {

std::shared_ptr<const StreamSpec> StreamOf(std::string_view kind, std::string_view stream) {
  return Kinds::Find(kind)->Stream(stream);
}
std::shared_ptr<const StreamSpec> EchoMsg() { return StreamOf("udp_echo", "msg"); }
std::shared_ptr<const StreamSpec> TrainPkt() { return StreamOf("udp_train", "pkt"); }

std::vector<std::int64_t> Values(const RawStream& stream, std::string_view column) {
  const RawColumn* c = stream.Column(column);
  return c ? c->Values : std::vector<std::int64_t>{-999};
}

TEST(RowStoreTest, CapacityIsAtLeastSixteen) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 16}, {1, 16}, {-5, 16}, {16, 16}, {17, 17},
                                                         {70000, 70000}};
  for (const auto& [asked, slots] : cases) {
    EXPECT_EQ(RowStore(EchoMsg(), Side::Probe, asked).Capacity(), slots) << asked;
  }
  // The ring really has that many slots: 17 rows fit in 17, not in 16.
  RowStore store(EchoMsg(), Side::Probe, 17);
  for (int i = 0; i < 17; ++i) store.Append();
  EXPECT_TRUE(store.Contains(0));
}

TEST(RowStoreTest, AppendsPastTheRingLoseTheOldestRows) {
  RowStore store(EchoMsg(), Side::Probe, 16);
  const std::int32_t t1 = store.ColumnIndex("t1");
  for (int i = 0; i < 20; ++i) store.Set(store.Append(), t1, 1000 + i);
  EXPECT_EQ(store.End(), 20);
  const RawStream slice = store.Slice(0, 20, true);
  EXPECT_EQ(slice.Count, 16);
  std::vector<std::int64_t> keys;
  for (int i = 4; i < 20; ++i) keys.push_back(i);
  EXPECT_EQ(Values(slice, "seq"), keys);
  EXPECT_EQ(Values(slice, "t1").front(), 1004);
  EXPECT_FALSE(store.Contains(3));
  EXPECT_TRUE(store.Contains(4));
  EXPECT_FALSE(store.Contains(-1));
  EXPECT_FALSE(store.Contains(20));
}

TEST(RowStoreTest, SliceShapeFollowsTheStreamAndTheSide) {
  RowStore store(EchoMsg(), Side::Probe, 16);
  const auto seq = store.Append();
  store.Set(seq, store.ColumnIndex("t1"), 77);

  const RawStream withKey = store.Slice(0, 1, true);
  ASSERT_EQ(withKey.Columns.size(), 4u);  // seq, size, t1, t4: the agent's t2 and t3 are left out
  EXPECT_EQ(withKey.Columns[0].Name, "seq");
  EXPECT_FALSE(withKey.Columns[0].Present);
  EXPECT_EQ(withKey.Columns[1].Name, "size");
  EXPECT_EQ(withKey.Columns[1].Values, std::vector<std::int64_t>{0}) << "not nullable, never written: 0";
  EXPECT_FALSE(withKey.Columns[1].Present);
  EXPECT_EQ(withKey.Columns[2].Role, ColumnRole::TsProbe);
  EXPECT_EQ(withKey.Columns[3].Name, "t4");
  ASSERT_TRUE(withKey.Columns[3].Present);
  EXPECT_EQ(*withKey.Columns[3].Present, std::vector<bool>{false}) << "nullable, never written: absent";
  EXPECT_EQ(withKey.Columns[3].Type, ColumnType::I64);
  EXPECT_EQ(withKey.Columns[3].Enc, ColumnEnc::Delta);
  EXPECT_TRUE(withKey.Columns[3].Nullable);

  EXPECT_EQ(store.Slice(0, 1, false).Columns.size(), 3u);
  EXPECT_EQ(RowStore(EchoMsg(), Side::Agent, 16).Slice(0, 1, true).Columns.size(), 3u);  // seq, t2, t3
}

TEST(RowStoreTest, EmptyAndNegativeRanges) {
  RowStore store(EchoMsg(), Side::Probe, 16);
  for (int i = 0; i < 3; ++i) store.Append();
  EXPECT_EQ(store.Slice(-10, 2, true).Count, 2);
  EXPECT_EQ(Values(store.Slice(-10, 2, true), "seq"), (std::vector<std::int64_t>{0, 1}));
  for (const auto& [first, end] : {std::pair<std::int64_t, std::int64_t>{3, 10}, {2, 2}, {5, 1}}) {
    const RawStream empty = store.Slice(first, end, true);
    EXPECT_EQ(empty.Count, 0);
    EXPECT_EQ(empty.Columns.size(), 4u);
    for (const auto& column : empty.Columns) EXPECT_TRUE(column.Values.empty());
  }
}

TEST(RowStoreTest, TakeNewHandsEachRowOnOnce) {
  RowStore store(EchoMsg(), Side::Probe, 16);
  store.Append();
  store.Append();
  EXPECT_EQ(store.TakeNew(true).Count, 2);
  EXPECT_EQ(store.TakeNew(true).Count, 0);
  store.Append();
  const RawStream next = store.TakeNew(true);
  EXPECT_EQ(Values(next, "seq"), std::vector<std::int64_t>{2});
}

TEST(RowStoreTest, ClaimingASlotForAnotherNumberClearsTheWholeSlot) {
  RowStore store(EchoMsg(), Side::Agent, 16);
  const std::int32_t t2 = store.ColumnIndex("t2");
  const std::int32_t t3 = store.ColumnIndex("t3");
  store.SetRow(5, {50, 51});
  store.SetRow(21, {210, 211});
  EXPECT_FALSE(store.Contains(5));
  EXPECT_EQ(store.TryGet(21, t3), 211);
  // Writing to the lost number takes the slot back, with nothing of row 21.
  store.Set(5, t2, 500);
  EXPECT_FALSE(store.Contains(21));
  EXPECT_EQ(store.TryGet(5, t2), 500);
  EXPECT_EQ(store.TryGet(5, t3), std::nullopt);
  // The same number again changes only what is written.
  store.Set(5, t3, 501);
  EXPECT_EQ(store.TryGet(5, t2), 500);
  EXPECT_EQ(store.End(), 0) << "only Append moves the end";
}

TEST(RowStoreTest, SetIfUnsetNeverTakesASlotBack) {
  RowStore store(EchoMsg(), Side::Probe, 16);
  const std::int32_t t4 = store.ColumnIndex("t4");
  for (int i = 0; i < 17; ++i) store.Append();
  EXPECT_FALSE(store.SetIfUnset(0, t4, 9)) << "row 0 is lost";
  EXPECT_TRUE(store.Contains(16));
  EXPECT_TRUE(store.SetIfUnset(16, t4, 10));
  EXPECT_FALSE(store.SetIfUnset(16, t4, 11));
  EXPECT_EQ(store.TryGet(16, t4), 10);
}

TEST(RowStoreTest, RefusesUnknownColumnsAndBadIndexes) {
  RowStore store(EchoMsg(), Side::Probe, 16);
  try {
    store.ColumnIndex("t2");
    FAIL() << "t2 is the agent's";
  } catch (const dravin::ArgumentException& e) {
    EXPECT_STREQ(e.what(), "name: column t2 is not recorded on this side of stream msg");
  }
  EXPECT_THROW(store.ColumnIndex("seq"), dravin::ArgumentException) << "the key is not a value column";
  EXPECT_THROW(store.Set(0, 3, 1), dravin::ArgumentOutOfRangeException);
  EXPECT_THROW(store.Set(0, -1, 1), dravin::ArgumentOutOfRangeException);
  EXPECT_THROW(store.TryGet(0, 3), dravin::ArgumentOutOfRangeException);
  EXPECT_THROW(store.SetRow(0, {1, 2}), dravin::ArgumentOutOfRangeException);
  EXPECT_THROW(store.Set(-1, 0, 1), dravin::ArgumentOutOfRangeException);
  EXPECT_FALSE(store.Contains(0)) << "a refused write claims nothing";
}

TEST(RowStoreTest, LargeRingsGrowByPagesAndKeepEveryRow) {
  // A train receiver's store: the capacity comes from the peer's parameters.
  RowStore store(TrainPkt(), Side::Probe, 4'000'000);
  const std::int32_t recv = store.ColumnIndex("t_recv");
  for (const std::int64_t seq : {0LL, 65535LL, 65536LL, 3'999'999LL}) store.Set(seq, recv, seq * 10);
  for (const std::int64_t seq : {0LL, 65535LL, 65536LL, 3'999'999LL}) EXPECT_EQ(store.TryGet(seq, recv), seq * 10);
  EXPECT_FALSE(store.Contains(1));
  EXPECT_FALSE(store.Contains(200'000)) << "a page never touched holds nothing";
  const RawStream slice = store.Slice(0, 70'000, true);
  EXPECT_EQ(Values(slice, "seq"), (std::vector<std::int64_t>{0, 65535, 65536}));
  // The ring still wraps at its capacity.
  store.Set(4'000'000, recv, 1);
  EXPECT_FALSE(store.Contains(0));
}

TEST(RowStoreTest, ScatteredRowsOfALargeRingCommitMemoryForThemOnly) {
  // A peer that picks the numbers: one row per 65536, over the whole ring.
  constexpr std::int64_t kRows = 46;
  RowStore store(TrainPkt(), Side::Probe, 4'000'000);
  const std::int32_t recv = store.ColumnIndex("t_recv");
  const std::size_t empty = store.AllocatedBytes();
  EXPECT_LT(empty, std::size_t{64} << 10) << "a large ring starts with its page table only";
  for (std::int64_t i = 0; i < kRows; ++i) store.Set(i * 65536 + 7, recv, i);
  // Each row commits at most a small page: under 1 MiB for the 46, where
  // pages of 64 Ki rows would take 48 MiB.
  const std::size_t grown = store.AllocatedBytes() - empty;
  EXPECT_LE(grown, std::size_t{1} << 20) << grown << " bytes for " << kRows << " rows";
  const RawStream slice = store.Slice(0, 4'000'000, true);
  EXPECT_EQ(slice.Count, kRows);
}

TEST(RowStoreTest, AFlushNeverTakesAnAppendedRowBeforeItsValues) {
  // Every row is written with t1 = its number + 1, so a taken 0 is a row
  // that a flush caught between its append and its values.
  RowStore store(EchoMsg(), Side::Probe, 1 << 16);
  const std::int32_t size = store.ColumnIndex("size");
  const std::int32_t t1 = store.ColumnIndex("t1");
  constexpr int kRows = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kRows; ++i) {
      if (i % 2 == 0) {
        store.AppendCells({{size, 64}, {t1, i + 1}});
      } else {
        std::vector<std::int64_t> row(store.Columns().size(), 0);
        row[static_cast<std::size_t>(size)] = 64;
        row[static_cast<std::size_t>(t1)] = i + 1;
        store.AppendRow(row);
      }
    }
    done = true;
  });
  std::vector<std::int64_t> seen;
  const auto take = [&] {
    const RawStream rows = store.TakeNew(true);
    const auto values = Values(rows, "t1");
    if (rows.Count > 0) seen.insert(seen.end(), values.begin(), values.end());
  };
  while (!done) take();
  writer.join();
  take();
  EXPECT_EQ(store.End(), kRows);
  // Every row once, in order: none lost or taken twice by flushes that ran
  // while the rows were written.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRows));
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<std::int64_t>(i) + 1) << i;
}

TEST(DriverLogTest, TakeStopsAtTheFirstHeldRowThatIsNotReady) {
  DriverLog log(EchoMsg(), Side::Probe, 16);
  for (int i = 0; i < 5; ++i) log.Store().Append();
  std::int64_t notReady = 0;
  const DriverLog::Ready ready = [&](std::int64_t seq) { return seq < notReady; };

  EXPECT_FALSE(log.Take(ready, false)) << "the oldest row is not ready";
  EXPECT_EQ(log.Cursor(), 0);

  notReady = 2;
  auto first = log.Take(ready, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(Values(*first, "seq"), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(log.Cursor(), 2);

  // A final take ignores readiness; the row limit still holds.
  auto limited = log.Take(ready, true, 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(Values(*limited, "seq"), (std::vector<std::int64_t>{2, 3}));
  auto rest = log.Take(nullptr, false);
  ASSERT_TRUE(rest);
  EXPECT_EQ(Values(*rest, "seq"), std::vector<std::int64_t>{4});
  EXPECT_FALSE(log.Take(nullptr, true));
}

TEST(DriverLogTest, LostRowsAreWalkedOverAndMoveTheCursor) {
  DriverLog log(EchoMsg(), Side::Probe, 16);
  for (int i = 0; i < 40; ++i) log.Store().Append();
  // Rows 0 to 23 are lost; the predicate is never asked about them.
  std::vector<std::int64_t> asked;
  const DriverLog::Ready ready = [&](std::int64_t seq) {
    asked.push_back(seq);
    return seq < 26;
  };
  auto rows = log.Take(ready, false, 24);
  EXPECT_FALSE(rows) << "only lost rows walked";
  EXPECT_EQ(log.Cursor(), 24);
  EXPECT_TRUE(asked.empty());
  rows = log.Take(ready, false);
  ASSERT_TRUE(rows);
  EXPECT_EQ(Values(*rows, "seq"), (std::vector<std::int64_t>{24, 25}));
}

const KindSpec& UdpEchoKind() { return *Kinds::Find("udp_echo"); }
const KindSpec& TcpEchoKind() { return *Kinds::Find("tcp_echo"); }

TEST(EchoRowsTest, CompleteKeepsTheFirstReplyAndIgnoresLostRows) {
  EchoRows rows(UdpEchoKind(), 16, 2'000'000, false);
  const std::int32_t t4 = rows.Store().ColumnIndex("t4");
  EXPECT_EQ(rows.Add(64, 100), 0u);
  EXPECT_EQ(rows.Add(64, 200), 1u);
  rows.Complete(1, 250);
  rows.Complete(1, 260);
  rows.Complete(7, 300);  // never sent
  EXPECT_EQ(rows.Store().TryGet(1, t4), 250);
  EXPECT_EQ(rows.Store().TryGet(0, t4), std::nullopt);
  EXPECT_FALSE(rows.Store().Contains(7));

  for (int i = 0; i < 16; ++i) rows.Add(64, 300 + i);
  rows.Complete(0, 999);  // row 0 was overwritten by row 16
  EXPECT_EQ(rows.Store().TryGet(16, t4), std::nullopt);
  EXPECT_FALSE(rows.Store().Contains(0));

  // Only a kind with the echo stream has echo rows.
  EXPECT_THROW(EchoRows(*Kinds::Find("hold"), EchoRows::TcpEcho), dravin::ArgumentException);
}

TEST(EchoRowsTest, UdpRowsWaitTheirTimeOutAnsweredOrNot) {
  struct Case {
    std::int64_t AgeUs;
    bool Answered;
    bool Ready;
  };
  const Case cases[] = {
      {1'900'000, true, false}, {1'999'999, false, false}, {2'000'000, true, true}, {2'000'000, false, true},
  };
  for (const auto& c : cases) {
    EchoRows rows(UdpEchoKind(), EchoRows::UdpEcho);
    const std::int64_t now = 10'000'000;
    rows.Add(64, now - c.AgeUs);
    if (c.Answered) rows.Complete(0, now - c.AgeUs + 1000);
    EXPECT_EQ(rows.Take(now, false).has_value(), c.Ready) << c.AgeUs << " " << c.Answered;
  }
  // A final take hands on everything, answered or not.
  EchoRows rows(UdpEchoKind(), EchoRows::UdpEcho);
  rows.Add(64, 9'000'000);
  rows.Add(64, 9'500'000);
  rows.Complete(1, 9'600'000);
  const auto all = rows.Take(10'000'000, true);
  ASSERT_TRUE(all);
  const RawColumn* t4 = all->Column("t4");
  ASSERT_TRUE(t4 && t4->Present);
  EXPECT_EQ(*t4->Present, (std::vector<bool>{false, true}));
  EXPECT_EQ(t4->Values[1], 9'600'000);
}

TEST(EchoRowsTest, TcpAnsweredRowsLeaveAtOnceAndAnUnansweredOneHoldsBackTheRest) {
  EchoRows rows(TcpEchoKind(), EchoRows::TcpEcho);
  const std::int64_t now = 100'000'000;
  rows.Add(64, now - 29'000'000);  // unanswered, 29 s old
  rows.Add(64, now - 2'000);
  rows.Complete(1, now - 1'000);
  EXPECT_FALSE(rows.Take(now, false)) << "row 0 holds back row 1";
  rows.Complete(0, now);
  const auto taken = rows.Take(now, false);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Count, 2);

  EchoRows fresh(TcpEchoKind(), EchoRows::TcpEcho);
  fresh.Add(64, now - 1'000);
  fresh.Complete(0, now);
  EXPECT_TRUE(fresh.Take(now, false)) << "answered 1 ms after sending: ready at once";
  fresh.Add(64, now - 30'000'000);
  EXPECT_TRUE(fresh.Take(now, false)) << "unanswered for 30 s: ready";
}

}  // namespace
}  // namespace varnel
