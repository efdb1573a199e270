#include "dravin/link/outbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"

namespace dravin {
namespace {

using ::testing::ElementsAre;

Outbox::Id IdOf(std::uint8_t n) {
  Outbox::Id id{};
  id[15] = n;
  return id;
}

// A payload whose frame is exactly `frameBytes` long.
std::vector<std::uint8_t> PayloadForFrame(std::size_t frameBytes, std::uint8_t fill = 0xAB) {
  return std::vector<std::uint8_t>(frameBytes - Outbox::HeaderBytes, fill);
}

// The identifier a frame carries at offsets 1-16.
Outbox::Id IdInFrame(const RpcFrame& frame) {
  Outbox::Id id{};
  std::copy_n(frame.Data().begin() + 1, 16, id.begin());
  return id;
}

std::vector<std::uint8_t> TakeAllIds(Outbox& outbox, std::int64_t window) {
  std::vector<std::uint8_t> ids;
  while (auto frame = outbox.TryTakeNext(window)) ids.push_back(IdInFrame(*frame)[15]);
  return ids;
}

TEST(OutboxFrame, HoldsChannelIdInTextOrderAndPayload) {
  const auto id = Outbox::ParseId("0189a3f2-7c4e-7d10-8b2a-3c4d5e6f7081");
  ASSERT_TRUE(id);
  Outbox outbox(1024, 10);
  const std::vector<std::uint8_t> payload = {1, 2, 3};
  outbox.Enqueue(17, *id, payload);
  const auto frame = outbox.TryTakeNext(1024);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Kind(), FrameKind::Binary);
  EXPECT_THAT(std::vector<std::uint8_t>(frame->Data().begin(), frame->Data().end()),
              ElementsAre(17, 0x01, 0x89, 0xa3, 0xf2, 0x7c, 0x4e, 0x7d, 0x10, 0x8b, 0x2a, 0x3c, 0x4d, 0x5e, 0x6f,
                          0x70, 0x81, 1, 2, 3));
  EXPECT_EQ(Outbox::IdText(*id), "0189a3f2-7c4e-7d10-8b2a-3c4d5e6f7081");
}

TEST(OutboxFrame, ParsesTheStandardTextFormsAndNothingElse) {
  const std::string canonical = "0189a3f2-7c4e-7d10-8b2a-3c4d5e6f7081";
  const auto expected = Outbox::ParseId(canonical);
  ASSERT_TRUE(expected);
  for (const char* text : {"0189A3F2-7C4E-7D10-8B2A-3C4D5E6F7081", "0189a3f27c4e7d108b2a3c4d5e6f7081",
                           "{0189a3f2-7c4e-7d10-8b2a-3c4d5e6f7081}", "(0189a3f2-7c4e-7d10-8b2a-3c4d5e6f7081)",
                           "  0189a3f2-7c4e-7d10-8b2a-3c4d5e6f7081\n"}) {
    EXPECT_EQ(Outbox::ParseId(text), expected) << text;
  }
  for (const char* text : {"", "not-a-uuid", "0189a3f2-7c4e-7d10-8b2a-3c4d5e6f708", "0189a3f2+7c4e-7d10-8b2a-3c4d5e6f7081",
                           "{0189a3f2-7c4e-7d10-8b2a-3c4d5e6f7081)", "0189a3f2-7c4e-7d10-8b2a-3c4d5e6f708g",
                           "0189a3f27c4e-7d10-8b2a-3c4d5e6f7081--"}) {
    EXPECT_FALSE(Outbox::ParseId(text)) << text;
  }
}

TEST(OutboxEviction, OldestGivesWayByBytesAndIsCounted) {
  Outbox outbox(100, Outbox::UnlimitedEntries);
  std::vector<std::int64_t> reported;
  outbox.SetDropped([&](std::int64_t n) { reported.push_back(n); });
  outbox.Enqueue(17, IdOf(1), PayloadForFrame(40));
  outbox.Enqueue(17, IdOf(2), PayloadForFrame(40));
  EXPECT_EQ(outbox.TotalBytes(), 80);
  outbox.Enqueue(17, IdOf(3), PayloadForFrame(30));  // 80 + 30 > 100

  EXPECT_FALSE(outbox.Contains(IdOf(1)));
  EXPECT_EQ(outbox.TotalBytes(), 70);
  EXPECT_EQ(outbox.DroppedCount(), 1);
  EXPECT_THAT(reported, ElementsAre(1));
  EXPECT_THAT(TakeAllIds(outbox, 1000), ElementsAre(2, 3));

  // Exactly at the budget evicts nothing.
  Outbox exact(100, Outbox::UnlimitedEntries);
  exact.Enqueue(17, IdOf(1), PayloadForFrame(60));
  exact.Enqueue(17, IdOf(2), PayloadForFrame(40));
  EXPECT_EQ(exact.DroppedCount(), 0);
  EXPECT_EQ(exact.TotalBytes(), 100);
}

TEST(OutboxEviction, ByCountEvenWhileInFlight) {
  Outbox outbox(1 << 20, 2);
  outbox.Enqueue(17, IdOf(1), PayloadForFrame(50));
  outbox.Enqueue(17, IdOf(2), PayloadForFrame(50));
  ASSERT_TRUE(outbox.TryTakeNext(1000));  // 1 in flight
  outbox.Enqueue(17, IdOf(3), PayloadForFrame(50));

  EXPECT_FALSE(outbox.Contains(IdOf(1)));
  EXPECT_EQ(outbox.Count(), 2u);
  EXPECT_EQ(outbox.DroppedCount(), 1);
  // The evicted entry's bytes left the window with it.
  EXPECT_EQ(outbox.InFlightBytes(), 0);
  EXPECT_THAT(TakeAllIds(outbox, 1000), ElementsAre(2, 3));
}

TEST(OutboxEviction, AnOversizedEntryEmptiesTheQueueAndStaysAlone) {
  Outbox outbox(100, Outbox::UnlimitedEntries);
  std::int64_t reported = 0;
  outbox.SetDropped([&](std::int64_t n) { reported += n; });
  for (std::uint8_t i = 1; i <= 3; ++i) outbox.Enqueue(17, IdOf(i), PayloadForFrame(30));
  outbox.Enqueue(17, IdOf(9), PayloadForFrame(250));

  EXPECT_EQ(outbox.Count(), 1u);
  EXPECT_EQ(outbox.TotalBytes(), 250);
  EXPECT_EQ(outbox.DroppedCount(), 3);
  EXPECT_EQ(reported, 3);
  // Taken alone, however large, when nothing is in flight.
  const auto frame = outbox.TryTakeNext(10);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Data().size(), 250u);

  // The next entry pushes the oversized one out in turn.
  outbox.Enqueue(17, IdOf(10), PayloadForFrame(30));
  EXPECT_FALSE(outbox.Contains(IdOf(9)));
  EXPECT_EQ(outbox.InFlightBytes(), 0);
  EXPECT_EQ(outbox.DroppedCount(), 4);
}

TEST(OutboxEviction, TheCallbackRunsOutsideTheLock) {
  Outbox outbox(50, Outbox::UnlimitedEntries);
  std::size_t seenCount = 0;
  // Calling back into the outbox would deadlock if the lock were held.
  outbox.SetDropped([&](std::int64_t) { seenCount = outbox.Count(); });
  outbox.Enqueue(17, IdOf(1), PayloadForFrame(40));
  outbox.Enqueue(17, IdOf(2), PayloadForFrame(40));
  EXPECT_EQ(seenCount, 1u);
}

TEST(OutboxWindow, NeverSkipsAheadAndTakesAtOnceAfterAck) {
  Outbox outbox(1 << 20, Outbox::UnlimitedEntries);
  outbox.Enqueue(17, IdOf(1), PayloadForFrame(900));
  outbox.Enqueue(17, IdOf(2), PayloadForFrame(200));
  outbox.Enqueue(17, IdOf(3), PayloadForFrame(20));
  ASSERT_TRUE(outbox.TryTakeNext(1000));
  // 900 + 200 > 1000, and the small third entry is not taken instead.
  EXPECT_FALSE(outbox.TryTakeNext(1000));

  const Outbox::Id acked[] = {IdOf(1)};
  outbox.Ack(acked);
  EXPECT_EQ(outbox.InFlightBytes(), 0);
  EXPECT_THAT(TakeAllIds(outbox, 1000), ElementsAre(2, 3));
  EXPECT_EQ(outbox.InFlightBytes(), 220);
}

TEST(OutboxWindow, ReachingTheWindowExactlyIsAllowed) {
  struct Case {
    std::size_t First;
    std::size_t Second;
    std::int64_t Window;
    bool SecondTaken;
  };
  for (const Case& c : {Case{600, 400, 1000, true}, Case{600, 401, 1000, false}, Case{5000, 17, 1000, false},
                        Case{17, 17, 34, true}}) {
    Outbox outbox(1 << 20, Outbox::UnlimitedEntries);
    outbox.Enqueue(17, IdOf(1), PayloadForFrame(c.First));
    outbox.Enqueue(17, IdOf(2), PayloadForFrame(c.Second));
    ASSERT_TRUE(outbox.TryTakeNext(c.Window)) << "the first entry is always taken with nothing in flight";
    EXPECT_EQ(outbox.TryTakeNext(c.Window).has_value(), c.SecondTaken)
        << c.First << " + " << c.Second << " against " << c.Window;
  }
}

TEST(OutboxAck, UnknownIdsAreIgnoredAndInFlightNeverGoesNegative) {
  Outbox outbox(100, Outbox::UnlimitedEntries);
  outbox.Enqueue(17, IdOf(1), PayloadForFrame(60));
  ASSERT_TRUE(outbox.TryTakeNext(1000));
  EXPECT_EQ(outbox.InFlightBytes(), 60);
  outbox.Enqueue(17, IdOf(2), PayloadForFrame(60));  // evicts 1 while in flight
  EXPECT_EQ(outbox.InFlightBytes(), 0);

  // The evicted id, an id never seen and a repeat: nothing is lowered twice.
  const Outbox::Id acks[] = {IdOf(1), IdOf(77), IdOf(1)};
  outbox.Ack(acks);
  EXPECT_EQ(outbox.InFlightBytes(), 0);
  EXPECT_EQ(outbox.Count(), 1u);
  EXPECT_EQ(outbox.TotalBytes(), 60);

  ASSERT_TRUE(outbox.TryTakeNext(1000));
  const Outbox::Id both[] = {IdOf(2), IdOf(2)};
  outbox.Ack(both);
  EXPECT_EQ(outbox.InFlightBytes(), 0);
  EXPECT_EQ(outbox.TotalBytes(), 0);
  EXPECT_FALSE(outbox.TryTakeNext(1000));
}

TEST(OutboxDuplicate, KeepsTheFirstPayloadAndCountsNothing) {
  Outbox outbox(100, 2);
  outbox.Enqueue(17, IdOf(1), std::vector<std::uint8_t>{1});
  outbox.Enqueue(17, IdOf(2), std::vector<std::uint8_t>{2});
  // At the entry budget: a duplicate must not evict anything either.
  outbox.Enqueue(16, IdOf(1), std::vector<std::uint8_t>(70, 9));
  EXPECT_EQ(outbox.Count(), 2u);
  EXPECT_EQ(outbox.DroppedCount(), 0);
  EXPECT_EQ(outbox.TotalBytes(), 36);
  const auto frame = outbox.TryTakeNext(1000);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Data()[0], 17);
  EXPECT_EQ(frame->Data().back(), 1);
}

TEST(OutboxReset, SendsEverythingUnacknowledgedAgainFromTheOldest) {
  Outbox outbox(1 << 20, Outbox::UnlimitedEntries);
  for (std::uint8_t i = 1; i <= 4; ++i) outbox.Enqueue(17, IdOf(i), PayloadForFrame(100));
  EXPECT_THAT(TakeAllIds(outbox, 250), ElementsAre(1, 2));
  const Outbox::Id acked[] = {IdOf(2)};
  outbox.Ack(acked);
  outbox.ResetInFlight();
  EXPECT_EQ(outbox.InFlightBytes(), 0);
  EXPECT_THAT(TakeAllIds(outbox, 1000), ElementsAre(1, 3, 4));
}

TEST(OutboxReset, TheSameFrameBytesAreHandedOutAgainWithoutCopy) {
  Outbox outbox(1 << 20, Outbox::UnlimitedEntries);
  outbox.Enqueue(17, IdOf(1), PayloadForFrame(100));
  const auto first = outbox.TryTakeNext(1000);
  outbox.ResetInFlight();
  const auto again = outbox.TryTakeNext(1000);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);  // the same buffer
}

TEST(OutboxConstruction, RefusesBudgetsThatHoldNothing) {
  EXPECT_THROW(Outbox(-1, 10), ArgumentOutOfRangeException);
  EXPECT_THROW(Outbox(100, 0), ArgumentOutOfRangeException);
}

// The waits run on a single-threaded context that only this test thread
// drives, so "still waiting" is a fact, not a guess about timing.
class OutboxWaitTest : public ::testing::Test {
 protected:
  void Drain() {
    context_.restart();
    context_.poll();
  }
  boost::asio::io_context context_;
  Outbox outbox_{1 << 20, Outbox::UnlimitedEntries};
};

TEST_F(OutboxWaitTest, AWaitingPumpWakesOnEnqueueAndOnAck) {
  auto take = Spawn(context_.get_executor(), outbox_.TakeNextAsync(1000, StopToken{}));
  Drain();
  EXPECT_FALSE(take.IsDone());
  outbox_.Enqueue(17, IdOf(1), PayloadForFrame(900));
  Drain();
  ASSERT_TRUE(take.IsDone());
  EXPECT_EQ(IdInFrame(take.Get())[15], 1);

  outbox_.Enqueue(17, IdOf(2), PayloadForFrame(200));
  auto second = Spawn(context_.get_executor(), outbox_.TakeNextAsync(1000, StopToken{}));
  Drain();
  EXPECT_FALSE(second.IsDone()) << "the window is full";
  const Outbox::Id acked[] = {IdOf(1)};
  outbox_.Ack(acked);
  Drain();
  ASSERT_TRUE(second.IsDone());
  EXPECT_EQ(IdInFrame(second.Get())[15], 2);
}

TEST_F(OutboxWaitTest, ADuplicateWakesNobody) {
  outbox_.Enqueue(17, IdOf(1), PayloadForFrame(900));
  ASSERT_TRUE(outbox_.TryTakeNext(1000));
  outbox_.Enqueue(17, IdOf(2), PayloadForFrame(200));
  auto take = Spawn(context_.get_executor(), outbox_.TakeNextAsync(1000, StopToken{}));
  Drain();
  ASSERT_FALSE(take.IsDone());

  // A waiter woken by the duplicate would find nothing and wait again, so
  // a wake-up shows only as a handler run on the context.
  outbox_.Enqueue(17, IdOf(2), PayloadForFrame(20));
  context_.restart();
  EXPECT_EQ(context_.poll(), 0u);
  EXPECT_FALSE(take.IsDone());

  outbox_.ResetInFlight();
  Drain();
  ASSERT_TRUE(take.IsDone());
  EXPECT_EQ(IdInFrame(take.Get())[15], 1);
}

TEST_F(OutboxWaitTest, CancellingTheWaitLeavesTheOutboxUnchanged) {
  StopSource stop;
  auto take = Spawn(context_.get_executor(), outbox_.TakeNextAsync(1000, stop.Token()));
  Drain();
  stop.RequestStop();
  Drain();
  ASSERT_TRUE(take.IsDone());
  EXPECT_THROW(take.Get(), OperationCanceledException);

  outbox_.Enqueue(17, IdOf(1), PayloadForFrame(100));
  EXPECT_EQ(outbox_.InFlightBytes(), 0);
  EXPECT_TRUE(outbox_.TryTakeNext(1000));
}

}  // namespace
}  // namespace dravin
