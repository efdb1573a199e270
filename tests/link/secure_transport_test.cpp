#include "dravin/link/secure_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dravin/core/async_event.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "link/link_test_helpers.hpp"

namespace dravin {
namespace {

using ::testing::ElementsAre;

// The far side of the fake: what was sent, what is to be received.
struct FakeWire {
  // Taken by the fake's coroutines on pool threads. Tests read the results without it once the
  // sends they started have completed.
  std::mutex Mutex;
  std::vector<RpcFrame> Sent;
  std::deque<RpcFrame> ToReceive;
  // Each failing send takes one off and throws before its frame is recorded, so with 1 the first
  // send fails and the next would pass.
  int FailSends = 0;  // the next sends that fail
  // When set, sends wait for it (honouring their stop, as a real connection's would).
  std::shared_ptr<AsyncEvent> Hold;
  // Counts arrivals at the hold and is not lowered afterwards. Atomic because it is raised outside
  // the mutex while a test polls it.
  std::atomic<int> Holding{0};
  bool Disposed = false;
  std::vector<std::string> Closes;
};

// Hands frames over with a yield in between, so that senders that are not
// kept in line by the layer above do overtake each other.
class FakeTransport final : public IRpcTransport {
 public:
  // The test keeps its own reference to the wire, so it can still inspect it after handing the
  // transport over.
  explicit FakeTransport(std::shared_ptr<FakeWire> wire) : wire_(std::move(wire)) {}

  boost::asio::awaitable<void> SendAsync(RpcFrame frame, StopToken stop) override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    // A stop seen here ends the send before it records a frame or uses up one of FailSends.
    stop.ThrowIfStopRequested();
    // Copied out under the lock, then awaited without it: the coroutine may resume on another pool
    // thread, and a std::mutex must be unlocked by the thread that locked it.
    std::shared_ptr<AsyncEvent> hold;
    {
      std::lock_guard lock(wire_->Mutex);
      hold = wire_->Hold;
    }
    if (hold) {
      ++wire_->Holding;
      co_await hold->WaitAsync(stop);
    }
    std::lock_guard lock(wire_->Mutex);
    if (wire_->FailSends > 0) {
      --wire_->FailSends;
      throw IoException("the fake connection broke");
    }
    wire_->Sent.push_back(std::move(frame));
  }
  boost::asio::awaitable<std::optional<RpcFrame>> ReceiveAsync(StopToken) override {
    std::lock_guard lock(wire_->Mutex);
    // An empty queue answers nullopt at once instead of waiting, so a test has to deliver its
    // frames before it receives.
    if (wire_->ToReceive.empty()) co_return std::nullopt;
    RpcFrame frame = wire_->ToReceive.front();
    wire_->ToReceive.pop_front();
    co_return frame;
  }
  boost::asio::awaitable<void> CloseAsync(std::string reason, StopToken) override {
    std::lock_guard lock(wire_->Mutex);
    wire_->Closes.push_back(std::move(reason));
    co_return;
  }
  boost::asio::awaitable<void> DisposeAsync() override {
    std::lock_guard lock(wire_->Mutex);
    wire_->Disposed = true;
    co_return;
  }

 private:
  std::shared_ptr<FakeWire> wire_;
};

std::vector<std::uint8_t> Key(std::uint8_t fill) { return std::vector<std::uint8_t>(LinkCipher::KeySize, fill); }

// The node's cipher and the panel's matching one.
std::unique_ptr<LinkCipher> NodeCipher() { return std::make_unique<LinkCipher>(Key(0xA1), Key(0xB2), 0, 1); }
// Both pairs of arguments are swapped against NodeCipher, so each side opens what the other seals.
// Every call builds a new cipher with its own counters; a test must keep one panel cipher for a
// whole run of frames.
std::unique_ptr<LinkCipher> PanelCipher() { return std::make_unique<LinkCipher>(Key(0xB2), Key(0xA1), 1, 0); }

// The result is a binary frame whatever the kind, which travels as a byte within the seal. Each
// call uses up one of the panel's counters, so frames must be delivered in the order they were
// sealed.
RpcFrame Sealed(LinkCipher& panel, FrameKind kind, std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return RpcFrame::Binary(panel.Seal(static_cast<std::uint8_t>(kind), std::span(bytes, text.size())));
}

std::string TextOf(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

class SecureTransportTest : public ::testing::Test {
 protected:
  // Relies on wire_ being declared before transport_: members are initialised in declaration
  // order, and the fake needs the wire.
  SecureTransportTest() : wire_(std::make_shared<FakeWire>()), transport_(std::make_unique<FakeTransport>(wire_)) {}

  template <typename T>
  T Run(boost::asio::awaitable<T> work) {
    // Blocks the test thread until the coroutine ends, and passes its exception on, which the
    // EXPECT_THROW checks rely on.
    return RunBlocking(pool_.Executor(), std::move(work));
  }
  std::optional<RpcFrame> Receive() { return Run(transport_.ReceiveAsync({})); }
  void Deliver(RpcFrame frame) {
    std::lock_guard lock(wire_->Mutex);
    wire_->ToReceive.push_back(std::move(frame));
  }
  // Takes the next queued frame and demands the exact message too. An empty queue also counts as a
  // failure, because Receive then returns instead of throwing.
  void ExpectRefused() {
    try {
      Receive();
      ADD_FAILURE() << "the frame was accepted";
    } catch (const IoException& e) {
      EXPECT_STREQ(e.what(), SecureTransport::AuthenticationFailedMessage.data());
    }
  }

  // Declared first and so destroyed last, after the transport whose coroutines ran on it.
  WorkerPool pool_{4};
  std::shared_ptr<FakeWire> wire_;
  SecureTransport transport_;
};

TEST_F(SecureTransportTest, WithoutCipherFramesPassUnchanged) {
  const RpcFrame text = RpcFrame::Text("{\"jsonrpc\":\"2.0\"}");
  const RpcFrame binary = RpcFrame::Binary({1, 2, 3});
  Run(transport_.SendAsync(text, {}));
  Run(transport_.SendAsync(binary, {}));
  EXPECT_THAT(wire_->Sent, ElementsAre(text, binary));

  Deliver(binary);
  Deliver(text);
  EXPECT_EQ(Receive(), binary);
  EXPECT_EQ(Receive(), text);
  EXPECT_EQ(Receive(), std::nullopt);
  EXPECT_FALSE(transport_.HasCipher());
}

TEST_F(SecureTransportTest, ConcurrentSendersReachThePeerInCounterOrder) {
  transport_.InstallCipher(NodeCipher());
  constexpr int kSenders = 8;
  constexpr int kFramesEach = 40;
  std::vector<TaskHandle<void>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(Spawn(pool_.Executor(), [this, s]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kFramesEach; ++i) {
        const std::string text = std::to_string(s) + ":" + std::to_string(i);
        // Named: g++ 12 mishandles a conditional's temporary inside co_await.
        RpcFrame frame = RpcFrame::Text(text);
        if (i % 2 != 0) frame = RpcFrame::Binary({text.begin(), text.end()});
        co_await transport_.SendAsync(std::move(frame), {});
      }
    }));
  }
  // Get also rethrows a sender's failure. After this loop no send is running, so Sent is complete:
  // 8 * 40 = 320 frames.
  for (auto& sender : senders) sender.Get();

  // The panel opens only the next counter: every frame must open, in the
  // order the inner transport took them.
  auto panel = PanelCipher();
  std::vector<std::string> opened;
  ASSERT_EQ(wire_->Sent.size(), std::size_t{kSenders * kFramesEach});
  for (const RpcFrame& frame : wire_->Sent) {
    ASSERT_EQ(frame.Kind(), FrameKind::Binary);
    // Starts at a value that is neither kind, so a TryOpen that left it untouched would fail the
    // check below.
    std::uint8_t kind = 0xFF;
    std::vector<std::uint8_t> payload;
    ASSERT_TRUE(panel->TryOpen(frame.Data(), kind, payload)) << "frame " << opened.size() << " out of order";
    const std::string text = TextOf(payload);
    // For "3:17" the index is 17, which is odd, so the frame went out as binary and its kind must
    // be 1.
    const int index = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_EQ(kind, index % 2 == 0 ? 0 : 1) << text;
    opened.push_back(text);
  }
  // Each sender's own frames keep their order.
  for (int s = 0; s < kSenders; ++s) {
    // For sender 3 the texts must run "3:0", "3:1" and so on. The final count catches frames
    // missing from the end.
    int next = 0;
    for (const auto& text : opened) {
      if (text.substr(0, text.find(':')) != std::to_string(s)) continue;
      EXPECT_EQ(text, std::to_string(s) + ":" + std::to_string(next));
      ++next;
    }
    EXPECT_EQ(next, kFramesEach);
  }
}

TEST_F(SecureTransportTest, PlainTextAcceptedUntilTheFirstSealedFrame) {
  transport_.InstallCipher(NodeCipher());
  auto panel = PanelCipher();
  Deliver(RpcFrame::Text("plain one"));
  Deliver(RpcFrame::Text("plain two"));
  Deliver(Sealed(*panel, FrameKind::Text, "sealed text"));
  Deliver(Sealed(*panel, FrameKind::Binary, "sealed binary"));
  Deliver(RpcFrame::Text("plain after"));

  EXPECT_EQ(Receive()->AsText(), "plain one");
  EXPECT_EQ(Receive()->AsText(), "plain two");
  EXPECT_TRUE(transport_.PlainTextAllowed());
  auto first = Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Kind(), FrameKind::Text);
  EXPECT_EQ(first->AsText(), "sealed text");
  EXPECT_FALSE(transport_.PlainTextAllowed());
  auto second = Receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Kind(), FrameKind::Binary);
  EXPECT_EQ(TextOf(second->Data()), "sealed binary");
  EXPECT_FALSE(transport_.RefusedAFrame());
  ExpectRefused();
  EXPECT_TRUE(transport_.RefusedAFrame());
}

TEST_F(SecureTransportTest, OnceRefusedPlainTextStaysRefusedWhileSealedFramesStillOpen) {
  transport_.InstallCipher(NodeCipher());
  auto panel = PanelCipher();
  Deliver(RpcFrame::Text("verdict"));
  Deliver(RpcFrame::Text("forged before any sealed frame"));
  Deliver(Sealed(*panel, FrameKind::Text, "sealed"));
  Deliver(RpcFrame::Text("plain after"));

  EXPECT_EQ(Receive()->AsText(), "verdict");
  transport_.RefusePlainText();
  EXPECT_FALSE(transport_.PlainTextAllowed());
  // No sealed frame has opened yet: only the refusal closes the window.
  ExpectRefused();
  EXPECT_EQ(Receive()->AsText(), "sealed");
  ExpectRefused();
}

TEST_F(SecureTransportTest, FramesThatDoNotOpenAreRefused) {
  struct Case {
    const char* Name;
    std::function<RpcFrame(LinkCipher& panel)> Make;
  };
  const Case cases[] = {
      {"plain binary", [](LinkCipher&) { return RpcFrame::Binary({1, 2, 3}); }},
      {"sealed with a skipped counter",
       [](LinkCipher& panel) {
         (void)panel.Seal(0, {});
         // The discarded seal took the first counter, so this frame carries the second while the
         // node still expects the first.
         return Sealed(panel, FrameKind::Text, "second");
       }},
      {"sealed by the node itself (reflected)",
       [](LinkCipher&) {
         // Sealed with the key the node sends with, whereas it opens incoming frames with the
         // other one.
         auto node = NodeCipher();
         return Sealed(*node, FrameKind::Text, "reflected");
       }},
      {"sealed, one byte flipped",
       [](LinkCipher& panel) {
         RpcFrame frame = Sealed(panel, FrameKind::Text, "tampered");
         auto bytes = *frame.Bytes();
         // Flips one bit just past a counter's length into the frame, leaving the leading bytes as
         // they were.
         bytes[LinkCipher::CounterSize] ^= 0x01;
         return RpcFrame::Binary(std::move(bytes));
       }},
      {"too short", [](LinkCipher&) { return RpcFrame::Binary(std::vector<std::uint8_t>(LinkCipher::Overhead - 1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets its own wire, transport and ciphers, so that no counter or plain text state
    // carries over from the one before.
    auto wire = std::make_shared<FakeWire>();
    SecureTransport transport(std::make_unique<FakeTransport>(wire));
    transport.InstallCipher(NodeCipher());
    auto panel = PanelCipher();
    wire->ToReceive.push_back(c.Make(*panel));
    EXPECT_THROW(
        {
          try {
            Run(transport.ReceiveAsync({}));
          } catch (const IoException& e) {
            // Checks the message here and rethrows, so that the outer EXPECT_THROW still sees the
            // exception type.
            EXPECT_STREQ(e.what(), SecureTransport::AuthenticationFailedMessage.data());
            throw;
          }
        },
        IoException);
    // A refusal does not end plain text: only an opened frame does.
    EXPECT_TRUE(transport.PlainTextAllowed());
  }
}

TEST_F(SecureTransportTest, SealedFrameOfUnknownKindIsRefused) {
  transport_.InstallCipher(NodeCipher());
  auto panel = PanelCipher();
  // Keys and counter match, so only the kind is wrong: text is 0 and binary is 1.
  Deliver(RpcFrame::Binary(panel->Seal(2, {})));
  EXPECT_THROW(Receive(), IoException);
}

TEST_F(SecureTransportTest, CipherInstalledOnlyOnce) {
  transport_.InstallCipher(NodeCipher());
  EXPECT_TRUE(transport_.HasCipher());
  EXPECT_THROW(transport_.InstallCipher(NodeCipher()), InvalidOperationException);
  // A cipher is already installed, yet the null argument is what gets reported, so that check has
  // to come first.
  EXPECT_THROW(transport_.InstallCipher(nullptr), ArgumentException);
}

TEST_F(SecureTransportTest, SealedFrameLostInTheInnerSendFailsLaterSends) {
  transport_.InstallCipher(NodeCipher());
  // Only one failure is armed. The fake would take the second send, so its exception has to come
  // from SecureTransport itself.
  wire_->FailSends = 1;
  EXPECT_THROW(Run(transport_.SendAsync(RpcFrame::Text("lost"), {})), IoException);
  // The peer would refuse every later counter: nothing more goes out.
  EXPECT_THROW(Run(transport_.SendAsync(RpcFrame::Text("after"), {})), IoException);
  EXPECT_TRUE(wire_->Sent.empty());
}

TEST_F(SecureTransportTest, CancelledSendBeforeSealingLeavesTheLinkUsable) {
  transport_.InstallCipher(NodeCipher());
  StopSource stop;
  stop.RequestStop();
  EXPECT_THROW(Run(transport_.SendAsync(RpcFrame::Text("never"), stop.Token())), OperationCanceledException);
  Run(transport_.SendAsync(RpcFrame::Text("first"), {}));
  ASSERT_EQ(wire_->Sent.size(), 1u);
  // A new panel cipher expects the first counter. That it opens this frame shows the cancelled
  // send used none up.
  auto panel = PanelCipher();
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> payload;
  EXPECT_TRUE(panel->TryOpen(wire_->Sent[0].Data(), kind, payload));
  EXPECT_EQ(TextOf(payload), "first");
}

TEST_F(SecureTransportTest, StopDuringTheWriteOfASealedFrameLetsTheWriteFinish) {
  transport_.InstallCipher(NodeCipher());
  auto hold = std::make_shared<AsyncEvent>();
  wire_->Hold = hold;
  StopSource caller;
  auto send = Spawn(pool_.Executor(), transport_.SendAsync(RpcFrame::Text("first"), caller.Token()));
  // Waits until the send is inside the inner transport; an earlier stop could cancel it before
  // sealing, which is a different case.
  ASSERT_TRUE(testing::Eventually([&] { return wire_->Holding.load() == 1; }));
  caller.RequestStop();  // the frame is sealed and on its way
  // The hold stays on the wire, so the second send meets the same event and relies on it remaining
  // set.
  hold->Set();
  ASSERT_TRUE(send.WaitFor(testing::kFixtureWait));
  // The fake's wait honours the token it is given, so passing the caller's stop down to it could
  // make this throw.
  EXPECT_NO_THROW(send.Get());
  // The link lives on: the next frame follows with the next counter.
  Run(transport_.SendAsync(RpcFrame::Text("second"), {}));
  auto panel = PanelCipher();
  std::vector<std::string> opened;
  for (const RpcFrame& frame : wire_->Sent) {
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> payload;
    ASSERT_TRUE(panel->TryOpen(frame.Data(), kind, payload));
    opened.push_back(TextOf(payload));
  }
  EXPECT_THAT(opened, ElementsAre("first", "second"));
}

TEST_F(SecureTransportTest, CloseAndDisposeReachTheInnerTransport) {
  transport_.InstallCipher(NodeCipher());
  Run(transport_.CloseAsync("protocol violations", {}));
  EXPECT_THAT(wire_->Closes, ElementsAre("protocol violations"));
  Run(transport_.DisposeAsync());
  EXPECT_TRUE(wire_->Disposed);
  // The keys are gone: nothing can be sealed any more.
  EXPECT_THROW(Run(transport_.SendAsync(RpcFrame::Text("late"), {})), ObjectDisposedException);
  // A repeated dispose must complete without throwing.
  Run(transport_.DisposeAsync());
}

}  // namespace
}  // namespace dravin
