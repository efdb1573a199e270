// The session's loops over the in-memory transport pair, on one thread
// under the manual clock: every interleaving is the same on every run, and
// no test waits for real time.

#include "dravin/rpc/rpc_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravin/core/async_event.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "support/manual_time_provider.hpp"
#include "support/memory_transport.hpp"

namespace dravin {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::ManualTimeProvider;
using testing::MemoryTransport;
using RawResult = Result<std::optional<boost::json::value>>;

// Runs one session as the node while each test body plays the server with hand-written JSON
// frames. Start builds the session and begins its run; Begin and PeerSend then run whatever is
// ready, so the assertions that follow see how far the loops got. The handlers share one context
// and append to its Handled list, which shows what was dispatched and in which order, while
// PeerGot takes what went out. Options and a binary handler must be in place before the run
// begins. TearDown disposes the session and expects the run to have ended, however the test left
// it.
struct EchoParams {
  std::string Text;
  std::int64_t Count = 0;
  // The order of the members is the order in which they are written; the tests that compare whole
  // frames rely on "text" coming before "count".
  static constexpr auto JsonMembers =
      std::make_tuple(json::Member("text", &EchoParams::Text), json::Member("count", &EchoParams::Count));
};
struct EchoResult {
  std::string Text;
  static constexpr auto JsonMembers = std::make_tuple(json::Member("text", &EchoResult::Text));
};
constexpr JsonTypeInfo<EchoParams> kEchoParams{};
constexpr JsonTypeInfo<EchoResult> kEchoResult{};

// Our side is the node; the peer plays the server.
const MethodTable& Table() {
  // The side names who may initiate a method. The peer may therefore not send "t.ask" or "t.tell",
  // and the session refuses to send the other four; the violation and refusal tests are built on
  // that split.
  static const MethodTable table({
      MethodSpec::Request("t.echo", RpcSide::Server),
      MethodSpec::Request("t.slow", RpcSide::Server),
      MethodSpec::Request("t.bad", RpcSide::Server),
      MethodSpec::Notification("t.note", RpcSide::Server),
      MethodSpec::Request("t.ask", RpcSide::Node),
      MethodSpec::Notification("t.tell", RpcSide::Node),
  });
  return table;
}

// Declared ahead because Ctx holds a pointer to the session type, which itself takes Ctx as its
// argument.
struct Ctx;
using Session = RpcSession<Ctx>;
using Router = Session::Router;

struct Ctx {
  // Appended to when a handler starts, before its reply is written, so an entry shows that the
  // handler ran and not that the peer was answered.
  std::vector<std::string> Handled;
  // "t.slow" waits for it, unless its text is "ask".
  std::shared_ptr<AsyncEvent> SlowGate = std::make_shared<AsyncEvent>();
  // Null until Start sets it. Slow dereferences it for the text "ask", so it has to be set before
  // the run can dispatch anything.
  Session* Self = nullptr;
};

// The parameters come by value so that they live in the coroutine's frame; a reference could
// dangle once the coroutine has suspended.
awaitable<Result<EchoResult>> Echo(Ctx& ctx, EchoParams params, StopToken) {
  ctx.Handled.push_back("echo:" + params.Text);
  co_return Result<EchoResult>::Ok(EchoResult{params.Text});
}

// Either waits for the gate, or asks the peer and reports what came back.
awaitable<Result<EchoResult>> Slow(Ctx& ctx, EchoParams params, StopToken stop) {
  ctx.Handled.push_back("slow:" + params.Text);
  if (params.Text != "ask") {
    // Passing the stop token lets the end of the session cut the wait short; a gate that is never
    // set would otherwise hold the handler, and the dispatch loop with it.
    co_await ctx.SlowGate->WaitAsync(stop);
    co_return Result<EchoResult>::Ok(EchoResult{"done"});
  }
  // The dispatch loop is busy with this very handler while it waits here, so the answer has to
  // reach the request without going through the queue.
  RawResult answer = co_await ctx.Self->RequestAsync("t.ask", std::nullopt, stop);
  // Three outcomes are told apart: an error gives its code, such as dravin_timeout; a value gives
  // its JSON, so the string yes appears with its quotes; a null or absent result gives "none".
  const std::string got = answer.Error   ? answer.Error->Code.Value()
                          : answer.Value ? boost::json::serialize(*answer.Value)
                                         : "none";
  ctx.Handled.push_back("asked:" + got);
  co_return Result<EchoResult>::Ok(EchoResult{got});
}

// Fails with a text that is not UTF-8, which a writer may refuse or repair.
awaitable<Result<EchoResult>> Bad(Ctx& ctx, EchoParams params, StopToken) {
  ctx.Handled.push_back("bad:" + params.Text);
  // The byte C3 opens a two-byte UTF-8 sequence, and 28, an opening parenthesis, cannot continue
  // one.
  co_return Result<EchoResult>::Fail(ErrorCode::NotFound, "no \xC3\x28 such thing");
}

// Returns no result, since a notification has no id to answer. Params that do not parse do not get
// this far.
awaitable<void> Note(Ctx& ctx, EchoParams params, StopToken) {
  ctx.Handled.push_back("note:" + params.Text);
  co_return;
}

// The router is handed out as const once its handlers are in. "t.ask" and "t.tell" get no handler
// because they are the node's to send.
std::shared_ptr<const Router> MakeRouter() {
  auto router = std::make_shared<Router>(RpcSide::Node, Table());
  router->On("t.echo", kEchoParams, kEchoResult, Echo)
      .On("t.slow", kEchoParams, kEchoResult, Slow)
      .On("t.bad", kEchoParams, kEchoResult, Bad)
      .OnNotify("t.note", kEchoParams, Note);
  return router;
}

// The text is pasted in without escaping, so it must hold nothing that JSON would escape, such as
// a quote. "count" is left out on purpose and takes its default of 0.
std::string Request(std::int64_t id, const std::string& method, const std::string& text = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":{"text":")" +
         text + R"("}})";
}
// The missing id is what makes this a notification; the text is pasted in unescaped, as in
// Request.
std::string Notice(const std::string& method, const std::string& text) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{"text":")" + text + R"("}})";
}
// A response to request `id`; `members` is the rest of the object.
std::string Reply(std::int64_t id, const std::string& members = R"("result":true)") {
  // Empty members leave a response with neither result nor error: Reply(3, "") gives
  // {"jsonrpc":"2.0","id":3}.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + (members.empty() ? "" : "," + members) + "}";
}

template <class T>
T Outcome(const TaskHandle<T>& task) {
  // An unfinished task is reported as a plain runtime_error. A test that expects an IoException or
  // a cancellation therefore fails on a task that still hangs, instead of taking it for the
  // expected failure.
  if (!task.IsDone()) throw std::runtime_error("the task has not ended");
  // Rethrows the exception the task ended with, which is what the EXPECT_THROW checks around
  // Outcome look for.
  return task.Get();
}

class RpcSessionTest : public ::testing::Test {
 protected:
  // local_ is the end the session gets; peer_ stays with the test.
  RpcSessionTest() { std::tie(local_, peer_) = MemoryTransport::CreatePair(); }

  // Leaves the session running with its first receive under way. Without options the session's
  // defaults hold, which some tests measure, such as the 15 s time-out.
  void Start(std::optional<RpcSessionOptions> options = std::nullopt, StopToken stop = {}) {
    session_ = std::make_unique<Session>(local_, router_, ctx_, time_, options);
    ctx_.Self = session_.get();
    // Has to come before the run begins: the session throws if a handler is set on it afterwards.
    if (onBinary_) session_->OnBinaryFrame(onBinary_);
    run_ = Begin(session_->RunAsync(stop));
  }

  // Starts the task and lets it run as far as it can without time passing, so a request has
  // normally been sent by the time its handle is returned.
  template <class T>
  TaskHandle<T> Begin(awaitable<T> task) {
    TaskHandle<T> handle = Spawn(io_.get_executor(), std::move(task));
    Pump();
    return handle;
  }
  // Without a time-out the session's default applies; Ask(2s) sets one for this request alone.
  awaitable<RawResult> Ask(std::optional<std::chrono::nanoseconds> timeout = std::nullopt, StopToken stop = {}) {
    return session_->RequestAsync("t.ask", std::nullopt, stop, timeout);
  }

  // Runs ready work without moving the clock, so no time-out can fall due here.
  void Pump() { time_.RunReady(); }
  // Delivers one frame and lets the session deal with it. Tests that need several frames to be
  // waiting at once call SendText on the peer directly and pump afterwards.
  void PeerSend(const std::string& text) {
    peer_->SendText(text);
    Pump();
  }
  // What the peer received, each frame as a JSON value.
  std::vector<boost::json::value> PeerGot() {
    // Taking the frames empties the peer's list, so a second call returns what came since the
    // first. A frame that is not valid JSON makes parse throw and fails the test.
    std::vector<boost::json::value> values;
    for (const std::string& text : peer_->TakeTexts()) values.push_back(boost::json::parse(text));
    return values;
  }
  // Reads the textual code under error.data, not the number in error.code, which is -32000 for the
  // violations checked here.
  static std::string ErrorCodeOf(const boost::json::value& reply) {
    return std::string(reply.at("error").at("data").at("code").as_string());
  }

  void TearDown() override {
    // A test that never called Start has no session to end.
    if (session_) {
      // May be the second disposal, as in the test that disposes the session itself, so it also
      // relies on DisposeAsync bearing a repeated call.
      Begin(session_->DisposeAsync());
      // Flushes whatever still waits for a time-out.
      time_.Advance(1h);
      EXPECT_TRUE(run_.IsDone());
    }
  }

  // The order of the members matters: the clock is built on io_, and destruction runs backwards,
  // so run_ and session_ go before the context, router, transports and clock they use.
  boost::asio::io_context io_;
  ManualTimeProvider time_{io_};
  std::shared_ptr<MemoryTransport> local_;
  std::shared_ptr<MemoryTransport> peer_;
  std::shared_ptr<const Router> router_ = MakeRouter();
  Ctx ctx_;
  // Empty unless a test fills it before Start; when empty, the session is given no binary handler.
  Session::BinaryFrameHandler onBinary_;
  std::unique_ptr<Session> session_;
  TaskHandle<void> run_;
};

TEST_F(RpcSessionTest, RequestIdsStartAtOneAndAreNeverReused) {
  Start();
  auto first = Begin(session_->RequestAsync("t.ask", boost::json::parse(R"({"n":1})")));
  auto second = Begin(Ask());
  // Compares the raw text, which also pins that a request without params leaves the member out
  // instead of writing null.
  EXPECT_EQ(peer_->TakeTexts(), (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"method":"t.ask","params":{"n":1}})",
                                                          R"({"jsonrpc":"2.0","id":2,"method":"t.ask"})"}));

  // The failing request still uses up id 3, which is why the next one goes out as 4.
  local_->FailSends(std::make_exception_ptr(IoException("link lost")));
  auto failed = Begin(Ask());
  EXPECT_THROW(Outcome(failed), IoException);
  local_->FailSends(nullptr);
  auto fourth = Begin(Ask());
  EXPECT_EQ(PeerGot().at(0).at("id"), 4);

  // Answers in any order find their own requests.
  PeerSend(Reply(4, R"("result":"d")"));
  PeerSend(Reply(1, R"("result":"a")"));
  PeerSend(Reply(2, R"("result":"b")"));
  EXPECT_EQ(*Outcome(first).Value, boost::json::value("a"));
  EXPECT_EQ(*Outcome(second).Value, boost::json::value("b"));
  EXPECT_EQ(*Outcome(fourth).Value, boost::json::value("d"));
}

TEST_F(RpcSessionTest, RequestTimesOutFromTheEndOfItsSendAndDropsTheLateReply) {
  Start();
  local_->HoldSends();
  auto explicitTimeout = Begin(Ask(2s));
  time_.Advance(10s);  // the send has not ended: the time-out has not begun
  EXPECT_FALSE(explicitTimeout.IsDone());
  local_->ReleaseSends();
  Pump();
  // The two seconds count from the release of the send: one nanosecond short leaves the request
  // waiting, and the last one ends it.
  time_.Advance(2s - 1ns);
  EXPECT_FALSE(explicitTimeout.IsDone());
  time_.Advance(1ns);
  const RawResult timedOut = Outcome(explicitTimeout);
  ASSERT_TRUE(timedOut.Error);
  EXPECT_EQ(*timedOut.Error, DravinError(ErrorCode::Timeout, "t.ask timed out or the session closed"));

  // The late answer is dropped; the session goes on.
  PeerSend(Reply(1, R"("result":"late")"));
  EXPECT_FALSE(run_.IsDone());

  auto answered = Begin(Ask());
  // Answers one nanosecond before the default of 15 s, the last moment at which the reply still
  // counts.
  time_.Advance(15s - 1ns);
  PeerSend(Reply(2, R"("result":"in time")"));
  EXPECT_EQ(*Outcome(answered).Value, boost::json::value("in time"));

  auto defaultTimeout = Begin(Ask());
  time_.Advance(15s - 1ns);
  EXPECT_FALSE(defaultTimeout.IsDone());
  time_.Advance(1ns);
  EXPECT_EQ(Outcome(defaultTimeout).Error->Code, ErrorCode::Timeout);
  EXPECT_TRUE(PeerGot().size() == 3);  // the three requests, no reply to anything
}

TEST_F(RpcSessionTest, UnreadableFramesAndStrayResponsesAreDroppedWithoutCounting) {
  RpcSessionOptions options;
  options.MaxProtocolViolations = 0;  // a single counted violation would close
  Start(options);
  // In turn: no JSON, JSON that is no object, a batch, ids that are a string or a fraction, and a
  // response whose id 99 belongs to no request. None of them may draw a reply either.
  for (const std::string& text : {std::string("not json"), std::string("null"), std::string("[]"),
                                  std::string(R"([{"jsonrpc":"2.0","id":1,"method":"t.echo"}])"),
                                  std::string(R"({"jsonrpc":"2.0","id":"1","method":"t.echo"})"),
                                  std::string(R"({"jsonrpc":"2.0","id":1.5,"method":"t.echo"})"), Reply(99)}) {
    PeerSend(text);
  }
  peer_->Send(RpcFrame::Binary({16, 1, 2}));  // no binary handler
  Pump();
  EXPECT_FALSE(local_->IsClosed());
  EXPECT_TRUE(PeerGot().empty());

  PeerSend(Request(5, "t.echo", "still here"));
  const auto got = PeerGot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("result").at("text"), "still here");
  EXPECT_EQ(ctx_.Handled, std::vector<std::string>{"echo:still here"});
}

TEST_F(RpcSessionTest, PeerCloseEndsTheRunNormallyAndFailsPendingRequestsAtOnce) {
  Start();
  auto first = Begin(Ask());
  // One request has the default time-out and one an hour, so neither could end this early unless
  // the close itself ended it.
  auto second = Begin(Ask(1h));
  Begin(peer_->CloseAsync("bye", {}));
  ASSERT_TRUE(run_.IsDone());
  EXPECT_NO_THROW(run_.Get());
  for (const auto* request : {&first, &second}) {
    const RawResult result = Outcome(*request);  // no time has passed
    ASSERT_TRUE(result.Error);
    EXPECT_EQ(*result.Error, DravinError(ErrorCode::Timeout, "t.ask timed out or the session closed"));
  }
}

TEST_F(RpcSessionTest, FullInboundQueueStopsReadingTheTransport) {
  RpcSessionOptions options;
  options.InboundCapacity = 2;
  Start(options);
  // All five frames are put in the transport before the loops get to run, so how they spread out
  // depends on the capacity alone.
  peer_->SendText(Request(1, "t.slow", "wait"));
  for (const char* text : {"a", "b", "c", "d"}) peer_->SendText(Notice("t.note", text));
  Pump();
  // The handler holds "slow", the queue "a" and "b", the receive loop "c";
  // "d" is still in the transport.
  EXPECT_EQ(ctx_.Handled, std::vector<std::string>{"slow:wait"});
  EXPECT_EQ(local_->Queued(), 1u);

  ctx_.SlowGate->Set();
  Pump();
  EXPECT_EQ(ctx_.Handled, (std::vector<std::string>{"slow:wait", "note:a", "note:b", "note:c", "note:d"}));
  EXPECT_EQ(local_->Queued(), 0u);
  EXPECT_EQ(PeerGot().at(0).at("result").at("text"), "done");
}

TEST_F(RpcSessionTest, QueueIsFullByBytesToo) {
  // Default options: 256 places, but only a few MiB of messages.
  Start();
  const std::size_t budget = static_cast<std::size_t>(session_->Options().InboundBytes);
  // With the index in front and the envelope around it, each message is slightly larger than this.
  constexpr std::size_t kFrameBytes = 256 * 1024;
  constexpr int kFrames = 40;  // 10 MiB, far over the budget and far under 256 messages
  peer_->SendText(Request(1, "t.slow", "wait"));
  for (int i = 0; i < kFrames; ++i) peer_->SendText(Notice("t.note", std::to_string(i) + std::string(kFrameBytes, 'x')));
  Pump();
  // The handler holds "wait", the receive loop one notification; the queue
  // holds what fits in the budget, and the rest is still in the transport.
  const std::size_t fits = budget / kFrameBytes;
  // With a budget of 4 MiB, say, fits is 16 and between 23 and 25 frames must remain. The slack of
  // one allows for the envelope, which may cost the queue a message. The subtraction is unsigned,
  // so fits must stay below kFrames.
  EXPECT_GE(local_->Queued(), kFrames - fits - 1);
  EXPECT_LE(local_->Queued(), kFrames - fits + 1);

  ctx_.SlowGate->Set();
  Pump();
  ASSERT_EQ(ctx_.Handled.size(), 1u + kFrames);
  for (int i = 0; i < kFrames; ++i) {
    // Six is the length of "note:" plus one x. For i = 12 the first 8 characters must be
    // "note:12x"; the x ends the number, so 1 cannot pass for 12.
    EXPECT_EQ(ctx_.Handled[1 + i].substr(0, 6 + std::to_string(i).size()), "note:" + std::to_string(i) + "x");
  }
  EXPECT_EQ(local_->Queued(), 0u);
}

TEST_F(RpcSessionTest, FrameThatTakesTooMuchMemoryToParseIsDroppedAlone) {
  Start();
  // Two bytes of text per element make 8,388,608 zeros in 16 MiB, and each parsed value takes far
  // more than two bytes.
  std::string zeros = "[0";
  while (zeros.size() < 16 * 1024 * 1024) zeros += ",0";
  zeros += ']';
  // Apart from its size this is a valid echo request, so "echo:huge" would show up in Handled if
  // it were parsed.
  PeerSend(R"({"jsonrpc":"2.0","id":1,"method":"t.echo","params":{"text":"huge","pad":)" + zeros + "}}");
  PeerSend(Request(2, "t.echo", "after"));
  const auto got = PeerGot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("id"), 2);
  EXPECT_EQ(ctx_.Handled, std::vector<std::string>{"echo:after"});
  EXPECT_FALSE(run_.IsDone());
}

TEST_F(RpcSessionTest, ReplyThatCannotBeWrittenDoesNotEndTheSession) {
  Start();
  PeerSend(Request(1, "t.bad", "x"));
  PeerSend(Request(2, "t.echo", "after"));
  EXPECT_FALSE(run_.IsDone());
  const auto got = PeerGot();
  ASSERT_EQ(got.size(), 2u);
  // Whatever the writer makes of the text, the request is answered with
  // an error, and the session answers the next one.
  EXPECT_EQ(got[0].at("id"), 1);
  EXPECT_TRUE(got[0].as_object().contains("error"));
  EXPECT_EQ(got[1].at("result").at("text"), "after");
  EXPECT_EQ(ctx_.Handled, (std::vector<std::string>{"bad:x", "echo:after"}));
}

TEST_F(RpcSessionTest, HandlerGetsTheAnswerToItsOwnRequestPastTheQueue) {
  Start();
  // Leaves the handler waiting for the peer's answer, with the dispatch loop held up behind it.
  PeerSend(Request(1, "t.slow", "ask"));
  PeerSend(Notice("t.note", "behind"));
  const auto asked = PeerGot();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].at("method"), "t.ask");
  PeerSend(Reply(asked[0].at("id").as_int64(), R"("result":"yes")"));
  // The answer arrived after the notification yet was delivered first. The notification still
  // waits its turn until the handler has ended.
  EXPECT_EQ(ctx_.Handled, (std::vector<std::string>{"slow:ask", "asked:\"yes\"", "note:behind"}));
}

TEST_F(RpcSessionTest, FullQueueHoldsBackResponsesToo) {
  RpcSessionOptions options;
  options.InboundCapacity = 1;
  Start(options);
  peer_->SendText(Request(1, "t.slow", "ask"));
  peer_->SendText(Notice("t.note", "a"));
  peer_->SendText(Notice("t.note", "b"));
  // This 1 is the id of the session's own "t.ask", not of the peer's "t.slow": each side numbers
  // its requests for itself.
  peer_->SendText(Reply(1, R"("result":"too late")"));
  Pump();
  // "a" fills the queue, the receive loop waits with "b", the answer waits
  // unread in the transport, and the handler's request runs out of time.
  EXPECT_EQ(local_->Queued(), 1u);
  // The time-out ends the handler, which frees the dispatch loop and then the queue; the answer is
  // read at last, finds nobody waiting and is dropped.
  time_.Advance(15s);
  EXPECT_EQ(ctx_.Handled, (std::vector<std::string>{"slow:ask", "asked:dravin_timeout", "note:a", "note:b"}));
  EXPECT_EQ(local_->Queued(), 0u);
  EXPECT_FALSE(run_.IsDone());
}

TEST_F(RpcSessionTest, TwentyFirstViolationIsAnsweredThenTheTransportCloses) {
  Start();
  // Twenty violations of every sort, with valid traffic in between that
  // does not reset the count.
  std::vector<std::string> violations;
  // Ids 101 to 114: odd i sends a method the server may not initiate, even i one that is not
  // declared.
  for (int i = 1; i <= 14; ++i) violations.push_back(Request(100 + i, i % 2 ? "t.ask" : "t.nope"));
  // Two notifications from the wrong side and two of a request method without an id. Having no id,
  // they count but get no reply.
  for (int i = 1; i <= 4; ++i) violations.push_back(Notice(i % 2 ? "t.tell" : "t.echo", "x"));
  // An error response with a null id counts too, unlike a response with an unknown id, and is not
  // answered.
  violations.push_back(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // A notification method sent with an id, which completes the twenty: 14 + 4 + 1 + 1.
  violations.push_back(Request(120, "t.note"));
  for (std::size_t i = 0; i < violations.size(); ++i) {
    peer_->SendText(violations[i]);
    // Hits i = 0, 5, 10 and 15, hence the four successful replies in the count below.
    if (i % 5 == 0) peer_->SendText(Request(static_cast<std::int64_t>(i), "t.echo", "ok"));
  }
  Pump();
  EXPECT_FALSE(local_->IsClosed());
  std::vector<boost::json::value> got = PeerGot();
  std::size_t refusals = 0;
  for (const auto& reply : got) {
    if (reply.as_object().contains("error")) {
      ++refusals;
      EXPECT_EQ(ErrorCodeOf(reply), "dravin_protocol_violation");
      EXPECT_EQ(reply.at("error").at("code"), -32000);
    }
  }
  // The fourteen undeclared or wrong-side requests and the "t.note" that carried id 120.
  EXPECT_EQ(refusals, 15u);  // those with an id
  EXPECT_EQ(got.size(), 15u + 4u);
  EXPECT_EQ(got.at(0).at("error").at("message"), "t.ask cannot be initiated by the Server side");

  peer_->SendText(Request(121, "t.nope"));
  // Already in the transport when the limit is passed, so it shows that nothing behind the closing
  // violation is dispatched.
  peer_->SendText(Request(122, "t.echo", "after"));
  Pump();
  got = PeerGot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("id"), 121);
  EXPECT_EQ(got[0].at("error").at("message"), "method t.nope is not declared");
  EXPECT_EQ(local_->CloseReason(), "protocol violations");
  EXPECT_EQ(std::count(ctx_.Handled.begin(), ctx_.Handled.end(), "echo:after"), 0);
  ASSERT_TRUE(run_.IsDone());
  EXPECT_NO_THROW(run_.Get());
}

TEST_F(RpcSessionTest, CloseForViolationsEndsTheRunWhileTheReceiveLoopWaitsForRoom) {
  RpcSessionOptions options;
  options.InboundCapacity = 1;
  // With none allowed, the first violation closes the session.
  options.MaxProtocolViolations = 0;
  Start(options);
  local_->HoldSends();  // the violation's reply waits...
  peer_->SendText(Request(1, "t.nope"));
  for (const char* text : {"a", "b", "c"}) peer_->SendText(Notice("t.note", text));
  Pump();
  // ...while "a" fills the queue and the receive loop waits with "b".
  EXPECT_EQ(local_->Queued(), 1u);
  local_->ReleaseSends();
  Pump();
  EXPECT_EQ(local_->CloseReason(), "protocol violations");
  // The receive loop was waiting for room in the queue, not for a frame, so closing the transport
  // alone would not wake it; the end of the session has to release that wait as well.
  ASSERT_TRUE(run_.IsDone());
  EXPECT_NO_THROW(run_.Get());
  // "a" was queued but is discarded: the close comes before the dispatch loop takes the next
  // message.
  EXPECT_TRUE(ctx_.Handled.empty());
  EXPECT_EQ(PeerGot().size(), 1u);
}

TEST_F(RpcSessionTest, NotificationsInAndOut) {
  Start();
  PeerSend(Notice("t.note", "hello"));
  PeerSend(R"({"jsonrpc":"2.0","method":"t.note"})");  // no params: every member at its default
  PeerSend(R"({"jsonrpc":"2.0","method":"t.note","params":[1]})");  // bad params: dropped, no reply
  EXPECT_EQ(ctx_.Handled, (std::vector<std::string>{"note:hello", "note:"}));

  auto sent = Begin(session_->SendAsync(RpcMessage::Notification("t.tell", EchoParams{"up", 2}, kEchoParams)));
  EXPECT_NO_THROW(Outcome(sent));
  EXPECT_EQ(peer_->TakeTexts(),
            std::vector<std::string>{R"({"jsonrpc":"2.0","method":"t.tell","params":{"text":"up","count":2}})"});

  struct Refused {
    RpcMessage Message;
    const char* Text;
  };
  RpcMessage asRequest = RpcMessage::Notification("t.tell", EchoParams{}, kEchoParams);
  // An id makes the message count as a request, which must not go out under a notification's
  // method.
  asRequest.Id = 50;
  const std::vector<Refused> refused = {
      {RpcMessage::Notification("t.note", EchoParams{}, kEchoParams), "t.note cannot be initiated by the Node side"},
      {RpcMessage::Notification("t.ask", EchoParams{}, kEchoParams), "t.ask is a request"},
      {asRequest, "t.tell is a notification"},
      {RpcMessage::Notification("t.other", EchoParams{}, kEchoParams), "method t.other is not declared"},
  };
  for (const Refused& r : refused) {
    auto attempt = Begin(session_->SendAsync(r.Message));
    // Caught by hand, as EXPECT_THROW would check the type but not the text that tells the four
    // refusals apart.
    try {
      Outcome(attempt);
      ADD_FAILURE() << r.Text;
    } catch (const InvalidOperationException& e) {
      EXPECT_STREQ(e.what(), r.Text);
    }
  }
  auto request = Begin(session_->RequestAsync("t.echo"));
  EXPECT_THROW(Outcome(request), InvalidOperationException);
  // The refusals come before anything is written, so the peer sees no trace of them.
  EXPECT_TRUE(peer_->TakeTexts().empty());
  // Replies carry no method and are never checked.
  EXPECT_NO_THROW(Outcome(Begin(session_->SendAsync(RpcMessage::Success(9, true)))));
}

TEST_F(RpcSessionTest, AnswersMapToResults) {
  Start();
  struct Case {
    std::string Members;
    std::optional<DravinError> Error;
    std::optional<std::string> Value;  // serialized
  };
  const std::vector<Case> cases = {
      {R"("error":{"code":-32000,"message":"no such node","data":{"code":"dravin_not_found"}})",
       DravinError(ErrorCode::NotFound, "no such node"), std::nullopt},
      // The number says nothing: no data means "dravin_internal".
      {R"("error":{"code":-32601,"message":"Method not found"})", DravinError(ErrorCode::Internal, "Method not found"),
       std::nullopt},
      {R"("error":{"code":-32602,"message":"m","data":{"code":null}})", DravinError(ErrorCode::Internal, "m"),
       std::nullopt},
      {R"("error":{"code":-32602,"message":"m","data":{}})", DravinError(ErrorCode(""), "m"), std::nullopt},
      {R"("result":{"a":[1,2]})", std::nullopt, R"({"a":[1,2]})"},
      {R"("result":0)", std::nullopt, "0"},
      {R"("result":null)", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  // Follows the session's own counter, which starts at 1 and rises by one with each case's
  // request.
  std::int64_t id = 0;
  for (const Case& c : cases) {
    auto request = Begin(Ask());
    PeerSend(Reply(++id, c.Members));
    const RawResult result = Outcome(request);
    EXPECT_EQ(result.Error, c.Error) << c.Members;
    // Compared as JSON text. A null result and a missing one both give no value, while 0 is a
    // value like any other.
    EXPECT_EQ(result.Value ? std::optional<std::string>(boost::json::serialize(*result.Value)) : std::nullopt, c.Value)
        << c.Members;
  }
}

TEST_F(RpcSessionTest, TypedRequests) {
  Start();
  struct Case {
    std::string Members;
    std::optional<DravinError> Error;
    std::string Text;
  };
  // A typed request must yield a value, so null or no result becomes an error here, though the
  // untyped call takes both as success. Members the type does not know, such as "extra", are
  // ignored.
  const std::vector<Case> cases = {
      {R"("result":{"text":"fine","extra":1})", std::nullopt, "fine"},
      {R"("result":null)", DravinError(ErrorCode::Internal, "empty result"), ""},
      {"", DravinError(ErrorCode::Internal, "empty result"), ""},
      {R"("result":[1])", DravinError(ErrorCode::Internal, "result could not be parsed"), ""},
      {R"("result":{"text":5})", DravinError(ErrorCode::Internal, "result could not be parsed"), ""},
      {R"("error":{"code":-32000,"message":"no","data":{"code":"dravin_forbidden"}})",
       DravinError(ErrorCode::Forbidden, "no"), ""},
  };
  std::int64_t id = 0;
  for (const Case& c : cases) {
    auto request = Begin(session_->RequestAsync("t.ask", EchoParams{"hi", 3}, kEchoParams, kEchoResult));
    ++id;
    EXPECT_EQ(peer_->TakeTexts(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                                           R"(,"method":"t.ask","params":{"text":"hi","count":3}})"});
    PeerSend(Reply(id, c.Members));
    const Result<EchoResult> result = Outcome(request);
    EXPECT_EQ(result.Error, c.Error) << c.Members;
    EXPECT_EQ(result.Value.Text, c.Text) << c.Members;
  }
  auto unanswered = Begin(session_->RequestAsync("t.ask", EchoParams{}, kEchoParams, kEchoResult, {}, 1s));
  time_.Advance(1s);
  EXPECT_EQ(Outcome(unanswered).Error->Code, ErrorCode::Timeout);
}

TEST_F(RpcSessionTest, CallersCancellationPropagatesInsteadOfTheTimeout) {
  Start();
  StopSource caller;
  auto waiting = Begin(Ask(std::nullopt, caller.Token()));
  caller.RequestStop();
  Pump();
  // The caller's own stop is thrown as an exception, whereas a time-out or a closed session comes
  // back as an error in the result.
  EXPECT_THROW(Outcome(waiting), OperationCanceledException);
  PeerSend(Reply(1));  // nobody waits for it any more

  // The token is already stopped, so the request fails before it is sent; the peer's single frame
  // below is the first request.
  auto neverSent = Begin(Ask(std::nullopt, caller.Token()));
  EXPECT_THROW(Outcome(neverSent), OperationCanceledException);
  EXPECT_EQ(PeerGot().size(), 1u);
  EXPECT_FALSE(run_.IsDone());
}

TEST_F(RpcSessionTest, FailingDispatchLoopEndsTheRunWithItsOwnFailure) {
  Start();
  auto pending = Begin(Ask());
  peer_->TakeTexts();
  local_->HoldSends();
  PeerSend(Request(1, "t.echo", "x"));
  // The reply waits to be sent, the receive loop waits for the next frame;
  // then the reply's send fails.
  local_->FailSends(std::make_exception_ptr(IoException("link lost")));
  local_->ReleaseSends();
  Pump();
  // No more frames and no time passing: the failure alone ends the run,
  // and it is the failure the run reports, not the stop it caused.
  ASSERT_TRUE(run_.IsDone());
  try {
    run_.Get();
    ADD_FAILURE() << "the run ended normally";
  } catch (const IoException& e) {
    EXPECT_STREQ(e.what(), "link lost");
  }
  // Released by the end of the run: the clock has not moved, yet the request ends with the
  // time-out code.
  EXPECT_EQ(Outcome(pending).Error->Code, ErrorCode::Timeout);
}

TEST_F(RpcSessionTest, FailingReceiveEndsTheRunAfterTheCleanUp) {
  Start();
  auto pending = Begin(Ask());
  // Fails the receive the session is already waiting in, so no further frame is needed to bring it
  // out.
  local_->FailReceive(std::make_exception_ptr(IoException("connection reset")));
  Pump();
  ASSERT_TRUE(run_.IsDone());
  EXPECT_THROW(run_.Get(), IoException);
  EXPECT_EQ(Outcome(pending).Error->Code, ErrorCode::Timeout);
}

TEST_F(RpcSessionTest, StopDuringTheReceiveFailsTheRunAndStopsTheHandlers) {
  StopSource owner;
  Start(std::nullopt, owner.Token());
  PeerSend(Request(1, "t.slow", "wait"));
  owner.RequestStop();
  Pump();
  ASSERT_TRUE(run_.IsDone());
  // A stop by the owner ends the run with an exception, unlike a close by the peer, which is a
  // normal end.
  EXPECT_THROW(run_.Get(), OperationCanceledException);
  EXPECT_TRUE(PeerGot().empty());  // the handler stopped; nothing was answered
}

TEST_F(RpcSessionTest, DisposeStopsTheSessionAndDisposesTheTransport) {
  Start();
  auto pending = Begin(Ask());
  Begin(session_->DisposeAsync());
  ASSERT_TRUE(run_.IsDone());
  EXPECT_TRUE(local_->IsDisposed());
  // Disposing is not closing: the transport is given no reason, unlike after too many violations.
  EXPECT_EQ(local_->CloseReason(), std::nullopt);
  EXPECT_EQ(Outcome(pending).Error->Code, ErrorCode::Timeout);
}

TEST_F(RpcSessionTest, BinaryFramesGoToTheOwnersHandlerOneAtATime) {
  std::vector<std::vector<std::uint8_t>> frames;
  auto gate = std::make_shared<AsyncEvent>();
  // The captures live in the closure and not in the coroutine's frame, so the closure must outlast
  // each call. The frames are captured by reference and belong to the test body, so no call may
  // still be running when it returns.
  onBinary_ = [&frames, gate](std::span<const std::uint8_t> bytes, StopToken stop) -> awaitable<void> {
    // Copies the bytes, because the span is a mere view of memory the handler does not own.
    frames.emplace_back(bytes.begin(), bytes.end());
    co_await gate->WaitAsync(stop);
  };
  Start();
  EXPECT_THROW(session_->OnBinaryFrame(nullptr), InvalidOperationException);
  peer_->Send(RpcFrame::Binary({16, 1, 2}));
  peer_->SendText(Request(1, "t.echo", "between"));
  peer_->Send(RpcFrame::Binary({17}));
  Pump();
  // The receive loop waits for the handler before it reads on.
  EXPECT_EQ(frames.size(), 1u);
  // The echo request and the second binary frame: a slow binary handler holds up text frames as
  // well.
  EXPECT_EQ(local_->Queued(), 2u);
  gate->Set();
  Pump();
  EXPECT_EQ(frames, (std::vector<std::vector<std::uint8_t>>{{16, 1, 2}, {17}}));
  EXPECT_EQ(PeerGot().size(), 1u);
}

// Records how many receives the session had begun when the answer came back.
awaitable<void> AskAndNote(Session& session, const MemoryTransport& transport, std::size_t& receivesSeen) {
  co_await session.RequestAsync("t.ask");
  // Read at the moment the request resumes, which is what lets the test order it against the
  // receive loop.
  receivesSeen = transport.ReceiveCalls();
}

TEST_F(RpcSessionTest, AnswerResumesItsRequestOutsideTheReceiveLoop) {
  Start();
  std::size_t receivesSeen = 0;
  auto request = Begin(AskAndNote(*session_, *local_, receivesSeen));
  // The loop is already waiting in a receive, which is included in this count. Resuming the
  // request inside the loop would show the same number again; one more proves that the next
  // receive had begun.
  const std::size_t receivesBefore = local_->ReceiveCalls();
  PeerSend(Reply(1));
  ASSERT_TRUE(request.IsDone());
  // The receive loop went back to the transport before the request went on.
  EXPECT_EQ(receivesSeen, receivesBefore + 1);
}

}  // namespace
}  // namespace dravin
