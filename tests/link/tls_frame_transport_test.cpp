/*
 * Runs the frame transport against a live TLS peer and checks both directions byte by byte. The
 * fixture connects, does the handshake and hands the stream to the transport; a test then writes
 * raw bytes from the peer or reads them there, with the Frame helpers as the yardstick. Other
 * tests cover how a link ends: by a bad header, the peer's end of stream, an own close, a
 * cancelled receive or a write that times out. The clock is manual, so time-outs are stepped to,
 * not waited for.
 */
#include "dravin/link/tls_frame_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "link/largest_allocation.hpp"
#include "link/link_test_helpers.hpp"
#include "link/stalled_tls_peer.hpp"
#include "support/loopback_tls_server.hpp"
#include "support/manual_time_provider.hpp"
#include "support/test_certificates.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;
using testing::AwaitOn;
using testing::ManualTimeProvider;
using testing::Pattern;
using testing::TestPki;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kMax = 1000;

// Length and payload are separate, so a header can promise more than what follows: Frame(0, 10,
// {1, 2, 3, 4}) gives 10, 0, 0, 0, 0 and then only four bytes.
Bytes Frame(std::uint8_t kind, std::uint32_t length, const Bytes& payload = {}) {
  Bytes bytes{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24), kind};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

Bytes Frame(FrameKind kind, const Bytes& payload) {
  return Frame(static_cast<std::uint8_t>(kind), static_cast<std::uint32_t>(payload.size()), payload);
}

Bytes TextBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class TlsFrameTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  // transport_ is null if Open failed before making it. Disposal has to finish here, while the
  // pool that runs it still exists.
  void TearDown() override {
    if (transport_) Await(transport_->DisposeAsync());
  }

  // A second call replaces the transport, so the test must first dispose the one it has. The
  // assertion returns from Open only, not from the test that called it.
  void Open(std::int32_t maxFrameBytes = kMax) {
    auto stream = std::make_unique<TlsFrameTransport::Stream>(pool_.Executor(), context_);
    stream->next_layer().connect(server_.Endpoint());
    stream->handshake(boost::asio::ssl::stream_base::client);
    transport_ = std::make_unique<TlsFrameTransport>(std::move(stream), maxFrameBytes, time_);
    peer_ = server_.Accept();
    ASSERT_NE(peer_, nullptr);
  }

  template <typename T>
  T Await(boost::asio::awaitable<T> work) {
    return AwaitOn(pool_.Executor(), std::move(work));
  }
  std::optional<RpcFrame> Receive() { return Await(transport_->ReceiveAsync({})); }
  void Send(RpcFrame frame) { Await(transport_->SendAsync(std::move(frame), {})); }

  // Declared before the pool: waits still parked resume into a live pool.
  ManualTimeProvider time_;
  WorkerPool pool_{2};
  boost::asio::ssl::context context_ =
      testing::MakeVerifyingClientContext(TestPki::Shared().SelfSignedLeaf, "127.0.0.1");
  testing::LoopbackTlsServer server_;
  std::unique_ptr<TlsFrameTransport> transport_;
  std::shared_ptr<testing::TlsServerConnection> peer_;
};

TEST_F(TlsFrameTransportTest, SendsHeaderThenPayload) {
  Send(RpcFrame::Text("hi"));
  EXPECT_EQ(peer_->ReadExactly(7), Frame(FrameKind::Text, TextBytes("hi")));
  Send(RpcFrame::Binary({}));
  EXPECT_EQ(peer_->ReadExactly(5), Frame(FrameKind::Binary, {}));
  Send(RpcFrame::Binary(Pattern(kMax)));
  EXPECT_EQ(peer_->ReadExactly(5 + kMax), Frame(FrameKind::Binary, Pattern(kMax)));

  try {
    Send(RpcFrame::Binary(Pattern(kMax + 1)));
    ADD_FAILURE() << "an oversize frame was sent";
  } catch (const InvalidOperationException& e) {
    EXPECT_EQ(e.what(), TlsFrameTransport::FrameTooLargeMessage);
  }
  // Nothing of the refused frame went out: the next bytes are the next frame.
  Send(RpcFrame::Text("next"));
  EXPECT_EQ(peer_->ReadExactly(9), Frame(FrameKind::Text, TextBytes("next")));
}

TEST_F(TlsFrameTransportTest, ReceivesFramesHoweverTheBytesArrive) {
  // Four frames in one write, two of them empty: the transport must neither join frames nor lose
  // what it read past the end of one.
  Bytes burst;
  for (const Bytes& frame : {Frame(FrameKind::Text, TextBytes("hello")), Frame(FrameKind::Binary, {}),
                             Frame(FrameKind::Text, {}), Frame(FrameKind::Binary, Pattern(kMax))}) {
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(peer_->Write(burst));
  // One frame in several writes: a split header and a split payload.
  const Bytes split = Frame(FrameKind::Binary, Pattern(300, 9));
  // The 305 bytes go out as 2, 4, 100 and 199. The second piece carries the last three header
  // bytes and the first payload byte.
  ASSERT_TRUE(peer_->Write(std::span(split).subspan(0, 2)));
  ASSERT_TRUE(peer_->Write(std::span(split).subspan(2, 4)));
  ASSERT_TRUE(peer_->Write(std::span(split).subspan(6, 100)));
  ASSERT_TRUE(peer_->Write(std::span(split).subspan(106)));

  struct Expected {
    FrameKind Kind;
    Bytes Payload;
  };
  const Expected expected[] = {{FrameKind::Text, TextBytes("hello")},
                               {FrameKind::Binary, {}},
                               {FrameKind::Text, {}},
                               {FrameKind::Binary, Pattern(kMax)},
                               {FrameKind::Binary, Pattern(300, 9)}};
  for (const auto& e : expected) {
    auto frame = Receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Kind(), e.Kind);
    EXPECT_EQ(Bytes(frame->Data().begin(), frame->Data().end()), e.Payload);
  }
}

TEST_F(TlsFrameTransportTest, ConcurrentSendersNeverInterleaveFrames) {
  constexpr int kSenders = 8;
  constexpr int kEach = 20;
  std::vector<TaskHandle<void>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(Spawn(pool_.Executor(), [transport = transport_.get(), s]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        // Sizes run from 100 to 100 + 159 * 4 = 736 in steps of four, so no two frames are equally
        // long and all stay under kMax. The low byte of the size seeds the pattern, so the reader
        // can work out the payload from the header alone.
        const std::size_t size = 100 + static_cast<std::size_t>(s * kEach + i) * 4;
        RpcFrame frame = RpcFrame::Binary(Pattern(size, static_cast<std::uint8_t>(size)));
        co_await transport->SendAsync(std::move(frame), {});
      }
    }));
  }
  for (auto& sender : senders) ASSERT_TRUE(sender.WaitFor(testing::kFixtureWait));
  for (auto& sender : senders) sender.Get();
  std::set<std::size_t> sizes;
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto header = peer_->ReadExactly(5);
    ASSERT_TRUE(header);
    const auto decoded = TlsFrameHeader::Decode(std::span<const std::uint8_t, 5>(header->data(), 5));
    ASSERT_EQ(decoded.Kind, 1);
    auto payload = peer_->ReadExactly(decoded.Length);
    ASSERT_TRUE(payload);
    // If two sends mixed their bytes, either a header would be nonsense or a payload would differ
    // from its pattern.
    EXPECT_EQ(*payload, Pattern(decoded.Length, static_cast<std::uint8_t>(decoded.Length)));
    sizes.insert(decoded.Length);
  }
  // 160 distinct sizes from 160 frames: none was lost or sent twice.
  EXPECT_EQ(sizes.size(), std::size_t{kSenders * kEach});
}

struct BadHeaderCase {
  const char* Name;
  Bytes Written;
};

class TlsFrameBadHeader : public TlsFrameTransportTest, public ::testing::WithParamInterface<BadHeaderCase> {};

// The refusal is final: the first receive gives no frame, the peer sees the close, a further
// receive gives no frame either, and a send throws.
TEST_P(TlsFrameBadHeader, EndsTheConnection) {
  ASSERT_TRUE(peer_->Write(GetParam().Written));
  EXPECT_EQ(Receive(), std::nullopt);
  EXPECT_TRUE(peer_->WaitForClientClose());
  EXPECT_EQ(Receive(), std::nullopt);
  EXPECT_THROW(Send(RpcFrame::Text("late")), ObjectDisposedException);
}

// The header alone must be enough to refuse, since KindTwoEmpty and LargestLength send nothing
// after it. TopBitSet has length 0x80000005 and five payload bytes: a reader that dropped the top
// bit would find a complete frame, and one that took the length as signed would see a negative
// number below the limit.
INSTANTIATE_TEST_SUITE_P(
    Headers, TlsFrameBadHeader,
    ::testing::Values(BadHeaderCase{"KindTwoWithSmallLength", Frame(2, 3, {1, 2, 3})},
                      BadHeaderCase{"KindTwoEmpty", Frame(2, 0)},
                      BadHeaderCase{"OneByteOverTheLimit", Frame(0, kMax + 1, Pattern(kMax + 1))},
                      BadHeaderCase{"TopBitSet", Frame(1, 0x80000005u, {1, 2, 3, 4, 5})},
                      BadHeaderCase{"LargestLength", Frame(0, 0xFFFFFFFFu)}),
    [](const auto& info) { return std::string(info.param.Name); });

struct EndCase {
  const char* Name;
  Bytes Written;
  bool Reset;  // RST instead of close_notify and FIN
};

class TlsFrameStreamEnd : public TlsFrameTransportTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TlsFrameStreamEnd, EndInsideOrBetweenFramesIsNoFrame) {
  const auto& c = GetParam();
  ASSERT_TRUE(peer_->Write(Frame(FrameKind::Text, TextBytes("whole"))));
  if (!c.Written.empty()) {
    ASSERT_TRUE(peer_->Write(c.Written));
  }
  // The whole frame is read before the peer ends the connection, because a reset can discard bytes
  // that have arrived but were not yet read.
  auto whole = Receive();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->AsText(), "whole");
  if (c.Reset) {
    peer_->Abort();
  } else {
    ASSERT_TRUE(peer_->Close());
  }
  EXPECT_EQ(Receive(), std::nullopt);
  // Closing what the peer already closed is quiet.
  Await(transport_->CloseAsync("done", {}));
  EXPECT_EQ(Receive(), std::nullopt);
}

// {7, 0, 0} is three of the five header bytes; the payload rows announce ten bytes and send four.
// An orderly end and a reset must give the same result: no frame and no exception.
INSTANTIATE_TEST_SUITE_P(
    Ends, TlsFrameStreamEnd,
    ::testing::Values(EndCase{"BetweenFrames", {}, false}, EndCase{"InsideTheHeader", {7, 0, 0}, false},
                      EndCase{"InsideThePayload", Frame(0, 10, {1, 2, 3, 4}), false},
                      EndCase{"ResetInsideThePayload", Frame(1, 10, {1, 2, 3, 4}), true},
                      EndCase{"ResetBetweenFrames", {}, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// The receive may or may not have begun when the close comes; either way it ends with no frame and
// not with an exception.
TEST_F(TlsFrameTransportTest, OwnCloseEndsTheConnection) {
  auto receive = Spawn(pool_.Executor(), transport_->ReceiveAsync({}));
  Await(transport_->CloseAsync("bye", {}));
  EXPECT_TRUE(peer_->WaitForClientClose());
  ASSERT_TRUE(receive.WaitFor(testing::kFixtureWait));
  EXPECT_EQ(receive.Get(), std::nullopt);
  EXPECT_THROW(Send(RpcFrame::Text("late")), ObjectDisposedException);
  // TearDown disposes once more, so disposing twice has to be harmless.
  Await(transport_->DisposeAsync());
}

TEST_F(TlsFrameTransportTest, CancelledReceiveLeavesNoFramesBehind) {
  StopSource stop;
  auto receive = Spawn(pool_.Executor(), transport_->ReceiveAsync(stop.Token()));
  // Half a frame may or may not have been taken when the receive is cancelled.
  ASSERT_TRUE(peer_->Write(Frame(0, 6, {1, 2})));
  stop.RequestStop();
  ASSERT_TRUE(receive.WaitFor(testing::kFixtureWait));
  EXPECT_THROW(receive.Get(), OperationCanceledException);
  // These four bytes complete the frame of six and a valid frame follows, so a receiver that
  // simply went on could return a frame put together from the wrong bytes.
  ASSERT_TRUE(peer_->Write(Bytes{3, 4, 5, 6}));
  ASSERT_TRUE(peer_->Write(Frame(FrameKind::Text, TextBytes("after"))));
  // Where the stream stands is unknown: no frame rather than a wrong one.
  EXPECT_EQ(Receive(), std::nullopt);
}

TEST_F(TlsFrameTransportTest, HeaderAloneDoesNotMakeTheReceiverHoldItsLength) {
  Await(transport_->DisposeAsync());
  Open(TlsFrameTransport::DefaultMaxFrameBytes);
  // A header announcing the largest frame, a little of its payload, then
  // the end: the receiver must not have made room for all 8 MiB.
  ASSERT_TRUE(peer_->Write(Frame(1, TlsFrameTransport::DefaultMaxFrameBytes, Pattern(1000))));
  // The reset comes after the peer's bytes were built, so that building them does not count.
  testing::LargestAllocation::Reset();
  auto receive = Spawn(pool_.Executor(), transport_->ReceiveAsync({}));
  ASSERT_TRUE(peer_->Close());
  ASSERT_TRUE(receive.WaitFor(testing::kFixtureWait));
  EXPECT_EQ(receive.Get(), std::nullopt);
  // The bound is an eighth of the 8 MiB announced: it leaves room for ordinary buffers but not for
  // the whole frame.
  EXPECT_LT(testing::LargestAllocation::Bytes(), std::size_t{1024 * 1024});

  // A whole frame still arrives whole, however it is split.
  Await(transport_->DisposeAsync());
  Open(TlsFrameTransport::DefaultMaxFrameBytes);
  const Bytes big = Pattern(3 * 1024 * 1024 + 17, 5);
  const Bytes frame = Frame(FrameKind::Binary, big);
  // With its header the frame has 3145750 bytes, which makes four writes of 700000 and one of
  // 345750; min keeps the last span inside the frame.
  for (std::size_t offset = 0; offset < frame.size(); offset += 700 * 1000) {
    ASSERT_TRUE(peer_->Write(std::span(frame).subspan(offset, std::min<std::size_t>(700 * 1000, frame.size() - offset))));
  }
  auto whole = Receive();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Kind(), FrameKind::Binary);
  EXPECT_TRUE(std::ranges::equal(whole->Data(), big));
}

TEST(TlsFrameTransportWriteTimeout, PeerThatStopsReadingEndsTheLinkAfterTheWriteTimeOut) {
  ManualTimeProvider time;
  WorkerPool pool(2);
  auto context = testing::MakeVerifyingClientContext(TestPki::Shared().SelfSignedLeaf, "127.0.0.1");
  testing::StalledTlsPeer peer;
  auto transport = peer.Connect(pool.Executor(), context, time);
  auto receive = Spawn(pool.Executor(), transport->ReceiveAsync({}));

  // Far more than the socket buffers hold: this write cannot end.
  auto stuck = Spawn(pool.Executor(), transport->SendAsync(RpcFrame::Binary(Pattern(4 * 1024 * 1024)), {}));
  // Without this wait the clock could move before the deadline is set, and the deadline would then
  // lie beyond the steps below.
  ASSERT_TRUE(time.WaitForPendingWaits(1));  // its write deadline
  // Queued behind the stuck send, since frames go out one at a time, and it must fail together
  // with it.
  auto behind = Spawn(pool.Executor(), transport->SendAsync(RpcFrame::Text("behind"), {}));
  // One nanosecond short of the time-out the send must still be waiting; the last nanosecond then
  // ends it.
  time.Advance(TlsFrameTransport::DefaultWriteTimeout - 1ns);
  EXPECT_FALSE(stuck.IsDone());
  time.Advance(1ns);
  for (auto* send : {&stuck, &behind}) {
    ASSERT_TRUE(send->WaitFor(testing::kFixtureWait));
    try {
      send->Get();
      ADD_FAILURE() << "a send went through to a peer that reads nothing";
    } catch (const TimeoutException& e) {
      EXPECT_EQ(e.what(), TlsFrameTransport::WriteTimedOutMessage);
    }
  }
  ASSERT_TRUE(receive.WaitFor(testing::kFixtureWait));
  EXPECT_EQ(receive.Get(), std::nullopt);
  // The cause is remembered: a later send throws TimeoutException here, where after an own close
  // it throws ObjectDisposedException.
  EXPECT_THROW(AwaitOn(pool.Executor(), transport->SendAsync(RpcFrame::Text("late"), {})), TimeoutException);
  AwaitOn(pool.Executor(), transport->DisposeAsync());
}

// Each call has one bad argument among valid ones, so the exception can be put down to it: a null
// stream, a limit of -1, a write time-out of zero. The streams are never connected, so the
// constructor must refuse without needing a live link.
TEST(TlsFrameTransportConstruction, RefusesMissingStreamAndBadLimits) {
  ManualTimeProvider time;
  WorkerPool pool(1);
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  EXPECT_THROW(TlsFrameTransport(nullptr, kMax, time), ArgumentException);
  EXPECT_THROW(TlsFrameTransport(std::make_unique<TlsFrameTransport::Stream>(pool.Executor(), context), -1, time),
               ArgumentOutOfRangeException);
  EXPECT_THROW(TlsFrameTransport(std::make_unique<TlsFrameTransport::Stream>(pool.Executor(), context), kMax, time,
                                 std::chrono::nanoseconds::zero()),
               ArgumentOutOfRangeException);
}

}  // namespace
}  // namespace dravin
