// What the WebSocket transport does while its reader pauses or its writes
// are stuck, over a socket the test plays by hand: the keep-alive's
// time-out and the "frame too large" close.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/strand.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "dravin/link/ws_transport.hpp"
#include "link/fake_web_socket.hpp"
#include "link/link_test_helpers.hpp"
#include "support/manual_time_provider.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;
using testing::AwaitOn;
using testing::Eventually;
using testing::FakeWebSocket;
using testing::ManualTimeProvider;

class WsTransportAttentionTest : public ::testing::Test {
 protected:
  void Open(std::int32_t maxMessageBytes = WsTransport::DefaultMaxMessageBytes) {
    transport_ = std::make_unique<WsTransport>(std::make_unique<FakeWebSocket>(strand_, wire_), maxMessageBytes,
                                               time_);
    // The keep-alive waits for its first ping.
    ASSERT_TRUE(time_.WaitForPendingWaits(1));
  }
  void TearDown() override {
    if (transport_) AwaitOn(pool_.Executor(), transport_->DisposeAsync());
  }
  // Moves the clock and lets the keep-alive catch up with it.
  void Advance(std::chrono::nanoseconds by) {
    time_.Advance(by);
    ASSERT_TRUE(time_.WaitForPendingWaits(1)) << "the keep-alive stopped waiting";
  }
  // Waits until `pings` pings went out and their sends have ended (they
  // run on the socket's strand), so that the clock moves only afterwards.
  void WaitForPings(int pings) {
    ASSERT_TRUE(Eventually([&] { return wire_->Pings.load() == pings; }));
    AwaitOn(strand_, []() -> boost::asio::awaitable<void> { co_return; }());
  }

  // Declared before the pool: waits still parked resume into a live pool.
  ManualTimeProvider time_;
  WorkerPool pool_{2};
  boost::asio::any_io_executor strand_ = boost::asio::make_strand(pool_.Executor());
  std::shared_ptr<FakeWebSocket::Wire> wire_ = std::make_shared<FakeWebSocket::Wire>();
  std::unique_ptr<WsTransport> transport_;
};

TEST_F(WsTransportAttentionTest, PongTimeOutStandsStillWhileNothingIsRead) {
  Open();
  Advance(15s);
  WaitForPings(1);
  // The peer answers at once, but nothing reads (the session's queue is
  // full, say): the pong waits unseen, and the link must not die of it.
  Advance(10min);
  EXPECT_EQ(wire_->Aborted(), std::nullopt);
  EXPECT_EQ(wire_->Pings.load(), 1);

  wire_->QueueText("after the pause", 1);
  auto frame = AwaitOn(pool_.Executor(), transport_->ReceiveAsync({}));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->AsText(), "after the pause");
  // Answered: the next ping, long due, goes out when the keep-alive next
  // looks (at most one time-out later).
  Advance(20s);
  WaitForPings(2);

  // A receive that waits and sees no pong: the time-out runs again.
  auto receive = Spawn(pool_.Executor(), transport_->ReceiveAsync({}));
  ASSERT_TRUE(Eventually([&] { return wire_->ReadCalls.load() == 2; }));
  Advance(20s - 1ns);
  EXPECT_EQ(wire_->Aborted(), std::nullopt);
  time_.Advance(1ns);
  ASSERT_TRUE(receive.WaitFor(testing::kFixtureWait));
  EXPECT_THROW(receive.Get(), WebSocketException);
  EXPECT_EQ(wire_->Aborted(), WsTransport::KeepAliveTimeoutMessage);
}

TEST_F(WsTransportAttentionTest, PeerThatTakesNoBytesIsStillDropped) {
  Open();
  wire_->HoldWrites();
  auto send = Spawn(pool_.Executor(), transport_->SendAsync(RpcFrame::Text("stuck"), {}));
  ASSERT_TRUE(Eventually([&] { return wire_->WritesHeld.load() == 1; }));
  // Nothing reads, but a write waits on the peer: that counts.
  Advance(15s);  // the ping waits behind the stuck write
  Advance(20s - 1ns);
  EXPECT_EQ(wire_->Aborted(), std::nullopt);
  time_.Advance(1ns);
  ASSERT_TRUE(send.WaitFor(testing::kFixtureWait));
  EXPECT_THROW(send.Get(), WebSocketException);
  EXPECT_EQ(wire_->Aborted(), WsTransport::KeepAliveTimeoutMessage);
  EXPECT_EQ(wire_->Pings.load(), 0);
}

TEST_F(WsTransportAttentionTest, FrameTooLargeCloseWaitsForTheSendGateOnlyUntilAStop) {
  Open(100);
  wire_->HoldWrites();
  auto send = Spawn(pool_.Executor(), transport_->SendAsync(RpcFrame::Text("stuck"), {}));
  ASSERT_TRUE(Eventually([&] { return wire_->WritesHeld.load() == 1; }));
  wire_->QueueText(std::string(101, 'x'));
  StopSource stop;
  auto receive = Spawn(pool_.Executor(), transport_->ReceiveAsync(stop.Token()));
  ASSERT_TRUE(Eventually([&] { return wire_->PartsRead.load() == 1; }));
  stop.RequestStop();
  ASSERT_TRUE(receive.WaitFor(testing::kFixtureWait));
  EXPECT_THROW(receive.Get(), OperationCanceledException);
  // The close could not go out: the connection is dropped instead.
  EXPECT_EQ(wire_->Aborted(), WsTransport::FrameTooLargeReason);
  EXPECT_TRUE(wire_->CloseReasons().empty());
  ASSERT_TRUE(send.WaitFor(testing::kFixtureWait));
  EXPECT_THROW(send.Get(), WebSocketException);
  EXPECT_EQ(AwaitOn(pool_.Executor(), transport_->ReceiveAsync({})), std::nullopt);
}

TEST_F(WsTransportAttentionTest, FrameTooLargeCloseWaitingForTheGateEndsWithTheDisposal) {
  Open(100);
  wire_->HoldWrites();
  auto send = Spawn(pool_.Executor(), transport_->SendAsync(RpcFrame::Text("stuck"), {}));
  ASSERT_TRUE(Eventually([&] { return wire_->WritesHeld.load() == 1; }));
  wire_->QueueText(std::string(101, 'x'));
  auto receive = Spawn(pool_.Executor(), transport_->ReceiveAsync({}));
  ASSERT_TRUE(Eventually([&] { return wire_->PartsRead.load() == 1; }));
  AwaitOn(pool_.Executor(), transport_->DisposeAsync());
  ASSERT_TRUE(receive.WaitFor(testing::kFixtureWait));
  EXPECT_EQ(receive.Get(), std::nullopt);
  ASSERT_TRUE(send.WaitFor(testing::kFixtureWait));
  EXPECT_THROW(send.Get(), WebSocketException);
}

}  // namespace
}  // namespace dravin
