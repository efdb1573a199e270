// Fault runs: the panel goes away in the middle of a session and comes back
// on the same port while the node keeps producing outbox entries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "link/server_link_fixture.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LoopbackPanel;
using testing::PanelConnection;

constexpr std::size_t kPayloadBytes = 100;
constexpr std::size_t kFrameBytes = kPayloadBytes + Outbox::HeaderBytes;

Outbox::Id IdOf(int n) {
  Outbox::Id id{};
  id[0] = 0x0f;
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

std::string IdTextOf(int n) {
  const Outbox::Id id = IdOf(n);
  return PanelConnection::IdText(std::span<const std::uint8_t, 16>(id.data(), 16));
}

std::vector<std::string> Ids(const std::vector<testing::PanelOutboxFrame>& frames) {
  std::vector<std::string> ids;
  for (const auto& frame : frames) ids.push_back(frame.Id);
  return ids;
}

enum class PanelLoss { CloseThenRestart, CutByRestart };

class ServerLinkFaultTest : public testing::ServerLinkFixture, public ::testing::WithParamInterface<PanelLoss> {
 protected:
  void Produce(int first, int last) {
    const std::vector<std::uint8_t> payload(kPayloadBytes, 0x42);
    for (int n = first; n <= last; ++n) outbox_->Enqueue(17, IdOf(n), payload);
  }
};

TEST_P(ServerLinkFaultTest, NothingAcknowledgedGoesTwiceAndNothingUnacknowledgedIsLost) {
  // Room for 20 entries: whatever waits beyond that while the panel is
  // away pushes the oldest out.
  outbox_ = std::make_shared<Outbox>(20 * kFrameBytes, Outbox::UnlimitedEntries);
  std::atomic<std::int64_t> droppedReported{0};
  outbox_->SetDropped([&](std::int64_t n) { droppedReported += n; });

  LoopbackPanel panel;
  StartLink(Options(panel, true));
  Produce(1, 10);

  auto first = panel.Accept();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->Handshake(NodeSpki(), Pinned()));
  ASSERT_TRUE(first->CollectOutboxFrames(10));
  std::vector<std::string> sent = Ids(first->TakeOutboxFrames());
  ASSERT_EQ(sent.front(), IdTextOf(1));
  ASSERT_EQ(sent.back(), IdTextOf(10));
  // Half of them acknowledged (once as taken, once as a duplicate).
  ASSERT_TRUE(first->Ack({IdTextOf(1), IdTextOf(2), IdTextOf(3)}, {IdTextOf(4), IdTextOf(5)}));
  ASSERT_TRUE(Eventually([&] { return outbox_->Count() == 5; }));
  Produce(11, 14);
  ASSERT_TRUE(first->CollectOutboxFrames(4));
  first->TakeOutboxFrames();

  // The panel goes away mid-session.
  if (GetParam() == PanelLoss::CloseThenRestart) {
    ASSERT_TRUE(first->Close(1001, "going away"));
  }
  panel.Restart();
  ASSERT_TRUE(WaitForLog("link down, retrying"));
  // Meanwhile 16 more: 9 waiting + 16 > 20, so the 5 oldest give way.
  Produce(15, 30);
  EXPECT_EQ(outbox_->DroppedCount(), 5);
  EXPECT_EQ(droppedReported.load(), 5);
  PassBackoff(500ms);

  auto second = panel.Accept();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->Handshake(NodeSpki(), Pinned()));
  ASSERT_TRUE(second->CollectOutboxFrames(20));
  const auto resentFrames = second->TakeOutboxFrames();
  for (const auto& frame : resentFrames) EXPECT_TRUE(frame.Sealed);
  const std::vector<std::string> resent = Ids(resentFrames);
  std::vector<std::string> expected;
  for (int n = 11; n <= 30; ++n) expected.push_back(IdTextOf(n));
  // Oldest first, every unacknowledged survivor once, no acknowledged one.
  EXPECT_EQ(resent, expected);

  std::vector<std::string> all = resent;
  ASSERT_TRUE(second->Ack(all));
  ASSERT_TRUE(Eventually([&] { return outbox_->Count() == 0; }));
  // Accounting: 5 acknowledged before, 5 evicted, 20 acknowledged now.
  EXPECT_EQ(5 + outbox_->DroppedCount() + static_cast<std::int64_t>(resent.size()), 30);
  EXPECT_EQ(outbox_->InFlightBytes(), 0);
  EXPECT_EQ(LogCount("link up"), 2u);
  EXPECT_FALSE(second->ReceiveFrame(20ms)) << "nothing is sent twice within a connection";
}

INSTANTIATE_TEST_SUITE_P(PanelLosses, ServerLinkFaultTest,
                         ::testing::Values(PanelLoss::CloseThenRestart, PanelLoss::CutByRestart),
                         [](const auto& info) {
                           return info.param == PanelLoss::CloseThenRestart ? "CloseThenRestart" : "CutByRestart";
                         });

}  // namespace
}  // namespace dravin
