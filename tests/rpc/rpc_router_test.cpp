/*
 * Checks how the router accepts handlers, checks messages in both directions and turns a handler's
 * outcome into a reply. Refused registrations and outbound calls throw and are compared by their
 * text, while inbound faults come back as values. The dispatch tests register handlers first, then
 * run single messages to their end on a fresh io_context; a log in the context shows which
 * handlers ran, and a hook records the exceptions they threw.
 */
#include "dravin/rpc/rpc_router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/rpc/dravin_rpc_context.hpp"

namespace dravin {
namespace {

using boost::asio::awaitable;
using boost::json::value;

// The context handed through the router to the handlers. PeerRole is read only by the role lookup
// that one test installs, and is empty when the role is not known. Handlers append to Calls, so a
// test sees which ones ran, in what order and with which params.
struct Ctx {
  std::optional<std::string> PeerRole;
  std::vector<std::string> Calls;
};

using Router = RpcRouter<Ctx>;

// Node plane: "n.*" from the server (handled by a node) and from the node;
// peer plane: "p.*".
const MethodTable& TestTable() {
  // The side given is the one that initiates the method. The optional list names roles, and what
  // it is held against depends on the check: the router's own role at registration, the given peer
  // role when sending, the looked-up role when receiving. As a static the table outlives the
  // routers built on it.
  static const MethodTable table({
      MethodSpec::Request("n.req", RpcSide::Server),
      MethodSpec::Notification("n.note", RpcSide::Server),
      MethodSpec::Request("n.agent", RpcSide::Server, {"agent"}),
      MethodSpec::Request("n.probe", RpcSide::Server, {"probe", "agent"}),
      MethodSpec::Request("n.up", RpcSide::Node),
      MethodSpec::Notification("n.upnote", RpcSide::Node, {"panel"}),
      MethodSpec::Request("p.req", RpcSide::Listener),
      MethodSpec::Notification("p.note", RpcSide::Listener),
      MethodSpec::Request("p.clock", RpcSide::Dialer),
  });
  return table;
}

// Runs one coroutine to its end and hands back its value or its exception. The run call returns
// when the io_context has no work left, so a coroutine that waits for something outside it would
// not be finished by then.
template <class T>
T RunSync(awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    // After an exception v is no real result, so it is not stored.
    if (!e) result = std::move(v);
  });
  io.run();
  // Rethrown here so that the caller sees the original exception type, which the cancellation test
  // relies on. It has to come before the optional is read, as that is empty after a failure.
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Gives the text of a refusal, or "ok" when the action went through. Exceptions of other types are
// not caught and fail the test.
std::string Text(const std::function<void()>& action) {
  try {
    action();
  } catch (const InvalidOperationException& e) {
    return e.what();
  }
  return "ok";
}

// Logs type, version and doc, for example "agents@4:[1]", or "@0:null" when all params are at
// their defaults. The version is sent back in the result, so the reply also shows that the params
// arrived. The params are taken by value and so live in the coroutine, but ctx is a reference and
// must outlive it.
awaitable<Result<StateSyncResult>> Applied(Ctx& ctx, StateSyncParams params, std::stop_token) {
  ctx.Calls.push_back(params.Type + "@" + std::to_string(params.Version) + ":" + json::Write(params.Doc));
  StateSyncResult result;
  result.AppliedVersion = params.Version;
  co_return Result<StateSyncResult>::Ok(result);
}

// A notification has no reply, so this log entry is the only sign that the handler ran.
awaitable<void> Noted(Ctx& ctx, RevokedParams params, std::stop_token) {
  ctx.Calls.push_back("note:" + params.Reason);
  co_return;
}

TEST(RpcRouterTest, HandlerRegistrationTexts) {
  Router node(RpcSide::Node, TestTable(), "probe");
  Router dialer(RpcSide::Dialer, TestTable());
  // Each name is tried with the same handler and types, so the text depends only on the method's
  // declaration and on the router's side and role.
  const auto on = [](Router& r, const char* name) {
    return Text([&] { r.On(name, DravinRpcContext::StateSyncParams, DravinRpcContext::StateSyncResult, Applied); });
  };
  const auto notify = [](Router& r, const char* name) {
    return Text([&] { r.OnNotify(name, DravinRpcContext::RevokedParams, Noted); });
  };
  EXPECT_EQ(on(node, "missing"), "method missing is not declared in the method table");
  EXPECT_EQ(on(node, "p.req"), "method p.req is not declared in the method table");  // other plane
  EXPECT_EQ(on(node, "n.up"), "n.up is initiated by the Node side and cannot be handled on the Node side");
  EXPECT_EQ(on(dialer, "p.clock"), "p.clock is initiated by the Dialer side and cannot be handled on the Dialer side");
  // The kind must match in both directions: OnNotify refuses a request, and On refuses a
  // notification.
  EXPECT_EQ(notify(node, "n.req"), "n.req is declared as a request");
  EXPECT_EQ(on(node, "n.note"), "n.note is declared as a notification");
  EXPECT_EQ(on(node, "n.agent"), "n.agent is not for the probe role");
  // One matching role is enough: the list is probe and agent, and this router is a probe.
  EXPECT_EQ(on(node, "n.probe"), "ok");
  EXPECT_EQ(on(node, "n.req"), "ok");
  EXPECT_EQ(notify(node, "n.note"), "ok");
  EXPECT_EQ(on(dialer, "p.req"), "ok");
  // Without a role of its own a router registers anything its side handles.
  Router roleless(RpcSide::Node, TestTable());
  EXPECT_EQ(on(roleless, "n.agent"), "ok");
}

TEST(RpcRouterTest, OutboundCheckTexts) {
  const Router node(RpcSide::Node, TestTable(), "probe");
  const Router dialer(RpcSide::Dialer, TestTable());
  // The role is that of the peer to be sent to; leaving it out skips the role check.
  const auto check = [](const Router& r, const char* name, MethodKind kind,
                        std::optional<std::string_view> role = std::nullopt) {
    return Text([&] { r.CheckOutbound(name, kind, role); });
  };
  // Shorter than the text for a refused registration, which adds "in the method table".
  EXPECT_EQ(check(node, "missing", MethodKind::Request), "method missing is not declared");
  EXPECT_EQ(check(node, "p.clock", MethodKind::Request), "method p.clock is not declared");
  EXPECT_EQ(check(node, "n.req", MethodKind::Request), "n.req cannot be initiated by the Node side");
  EXPECT_EQ(check(dialer, "p.req", MethodKind::Request), "p.req cannot be initiated by the Dialer side");
  EXPECT_EQ(check(node, "n.up", MethodKind::Notification), "n.up is a request");
  EXPECT_EQ(check(node, "n.upnote", MethodKind::Request), "n.upnote is a notification");
  EXPECT_EQ(check(node, "n.upnote", MethodKind::Notification, "agent"), "n.upnote cannot be sent to a agent");
  // Passes although this router is itself a probe: only the peer's role is held against the list.
  EXPECT_EQ(check(node, "n.upnote", MethodKind::Notification, "panel"), "ok");
  EXPECT_EQ(check(node, "n.upnote", MethodKind::Notification), "ok");  // no peer role given: not checked
  EXPECT_EQ(check(node, "n.up", MethodKind::Request), "ok");
  EXPECT_EQ(check(dialer, "p.clock", MethodKind::Request), "ok");
}

// A text that Parse refuses throws here and never reaches the router.
RpcMessage Message(const char* text) { return RpcMessage::Parse(text); }

TEST(RpcRouterTest, InboundCheckTexts) {
  // Inbound roles come from this lookup and not from the router's own role: n.agent passes for the
  // agent context although the router is a probe.
  const Router withLookup(RpcSide::Node, TestTable(), "probe", [](const Ctx& c) { return c.PeerRole; });
  const Router withoutLookup(RpcSide::Node, TestTable(), "probe");
  const Router dialer(RpcSide::Dialer, TestTable());
  // Uses the library's own method table, so that a real method is checked as well.
  const Router framework(RpcSide::Node, DravinMethods::Table());
  const Ctx probe{.PeerRole = "probe"};
  const Ctx agent{.PeerRole = "agent"};
  const Ctx unknown{};
  struct Case {
    const Router* Target;
    const Ctx* Context;
    const char* Text;
    std::string Method;
    std::string Reason;  // empty: passes
  };
  // The sender is taken to be the opposite side: Server for a Node router, Listener for a Dialer.
  // That is why n.up, which a node initiates, is refused when a node receives it. A message
  // without a method is looked up under the empty name, hence the two spaces in "method  is not
  // declared". An unknown role fails a method with a role list but passes one without.
  const std::vector<Case> cases = {
      {&withLookup, &probe, R"({"id":1,"method":"missing"})", "missing", "method missing is not declared"},
      {&withLookup, &probe, R"({"method":"p.req"})", "p.req", "method p.req is not declared"},
      {&withLookup, &probe, R"({"error":{"code":-32700}})", "", "method  is not declared"},
      {&withLookup, &probe, R"({"id":1,"method":"n.up"})", "n.up", "n.up cannot be initiated by the Server side"},
      {&framework, &probe, R"({"id":1,"method":"dravin.auth"})", "dravin.auth",
       "dravin.auth cannot be initiated by the Server side"},
      {&dialer, &probe, R"({"id":1,"method":"p.clock"})", "p.clock",
       "p.clock cannot be initiated by the Listener side"},
      {&withLookup, &probe, R"({"method":"n.req"})", "n.req", "n.req is a request"},
      {&dialer, &probe, R"({"id":2,"method":"p.note"})", "p.note", "p.note is a notification"},
      {&withLookup, &probe, R"({"id":1,"method":"n.agent"})", "n.agent", "n.agent is not allowed for this node role"},
      {&withLookup, &unknown, R"({"id":1,"method":"n.agent"})", "n.agent", "n.agent is not allowed for this node role"},
      {&withLookup, &agent, R"({"id":1,"method":"n.agent"})", "", ""},
      {&withLookup, &unknown, R"({"id":1,"method":"n.req"})", "", ""},
      // Without a lookup roles are never checked on inbound messages.
      {&withoutLookup, &unknown, R"({"id":1,"method":"n.agent"})", "", ""},
      {&dialer, &probe, R"({"method":"p.note"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const InboundCheck check = c.Target->CheckInbound(*c.Context, Message(c.Text));
    EXPECT_EQ(check.Failed, !c.Reason.empty());
    if (c.Reason.empty()) {
      EXPECT_FALSE(check.Method.has_value());
      EXPECT_FALSE(check.Reason.has_value());
    } else {
      // An optional without a value does not equal an empty string, so the row without a method
      // also shows that the name is set.
      EXPECT_EQ(check.Method, c.Method);
      EXPECT_EQ(check.Reason, c.Reason);
    }
  }
}

// Holds all that a dispatch touches, so each test starts with no handlers, an empty log and no
// recorded failures.
class DispatchTest : public ::testing::Test {
 protected:
  // The null argument is the role lookup, so no message is refused for its peer's role in these
  // tests. The hook captures this and uses members declared after the router; that works because
  // it runs only during a dispatch, when the fixture is complete.
  DispatchTest()
      : router_(RpcSide::Node, TestTable(), "probe", nullptr, [this](Ctx& c, std::exception_ptr e) {
          hookContext_ = &c;
          // An exception_ptr can be looked into only by throwing it again.
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            hookTexts_.push_back(ex.what());
          }
        }) {}

  // The default token belongs to no stop source and so never reports a stop.
  RpcDispatch Dispatch(const char* text, std::stop_token stop = {}) {
    // The parsed message is a temporary that lives until the end of this full expression, and
    // RunSync finishes the coroutine within it. Creating the coroutine in a statement of its own
    // would end the message's life before the coroutine runs.
    return RunSync(router_.DispatchCheckedAsync(ctx_, Message(text), stop));
  }
  static std::string ReplyText(const RpcDispatch& d) { return d.Reply ? d.Reply->ToJson() : "none"; }

  Router router_;
  Ctx ctx_;
  // Compared with the address of ctx_, to show that the hook gets the caller's own context and not
  // a copy.
  Ctx* hookContext_ = nullptr;
  std::vector<std::string> hookTexts_;
};

TEST_F(DispatchTest, OutcomesOfEachPath) {
  // n.probe is declared but gets no handler here, which the row with id 7 depends on.
  router_.On("n.req", DravinRpcContext::StateSyncParams, DravinRpcContext::StateSyncResult, Applied)
      .OnNotify("n.note", DravinRpcContext::RevokedParams, Noted);
  struct Case {
    const char* Text;
    std::string Reply;
    bool Violation;
  };
  // A message that fails the inbound check is a violation; one that passes but has no handler or
  // unreadable params is only refused. Either way a reply goes out only if there is an id: n.up
  // with id 8 is answered with -32000, while n.req without an id is flagged in silence.
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"n.req","params":{"type":"agents","version":4,"doc":[1],"x":{}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"applied_version":4,"rejected":[]}})", false},
      // No params, or null params: every member at its default.
      {R"({"id":2,"method":"n.req"})", R"({"jsonrpc":"2.0","id":2,"result":{"applied_version":0,"rejected":[]}})",
       false},
      {R"({"id":3,"method":"n.req","params":null})",
       R"({"jsonrpc":"2.0","id":3,"result":{"applied_version":0,"rejected":[]}})", false},
      {R"({"id":4,"method":"n.req","params":[1]})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"params could not be parsed","data":{"code":"dravin_invalid_params"}}})",
       false},
      {R"({"id":5,"method":"n.req","params":7})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"params could not be parsed","data":{"code":"dravin_invalid_params"}}})",
       false},
      {R"({"id":6,"method":"n.req","params":{"version":"4"}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"params could not be parsed","data":{"code":"dravin_invalid_params"}}})",
       false},
      {R"({"id":7,"method":"n.probe"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"unknown method n.probe","data":{"code":"dravin_unsupported"}}})",
       false},
      {R"({"method":"n.note","params":{"reason":"gone"}})", "none", false},
      {R"({"method":"n.note","params":"bad"})", "none", false},
      {R"({"id":8,"method":"n.up"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32000,"message":"n.up cannot be initiated by the Server side","data":{"code":"dravin_protocol_violation"}}})",
       true},
      {R"({"method":"n.req"})", "none", true},
      {R"({"id":null,"error":{"code":-32700,"message":"Parse error"}})", "none", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const RpcDispatch outcome = Dispatch(c.Text);
    EXPECT_EQ(ReplyText(outcome), c.Reply);
    EXPECT_EQ(outcome.Violation, c.Violation);
    EXPECT_EQ(outcome.Method.has_value(), c.Violation);
    EXPECT_EQ(outcome.Reason.has_value(), c.Violation);
  }
  // Four entries show that the handlers ran only for ids 1, 2 and 3 and for the readable
  // notification. Unreadable params stop a message before its handler.
  EXPECT_EQ(ctx_.Calls, (std::vector<std::string>{"agents@4:[1]", "@0:null", "@0:null", "note:gone"}));
  // Refused params and violations are not handler failures, so the hook stays silent.
  EXPECT_TRUE(hookTexts_.empty());

  const RpcDispatch violation = Dispatch(R"({"error":{}})");
  EXPECT_EQ(violation.Method, "");
  EXPECT_EQ(violation.Reason, "method  is not declared");
}

TEST_F(DispatchTest, FailedResultIsAnsweredUnchanged) {
  // With value as the type, params and results pass through as plain JSON without a struct in
  // between.
  router_.On("n.req", JsonTypeInfo<value>{}, JsonTypeInfo<value>{},
             [](Ctx&, value params, std::stop_token) -> awaitable<Result<value>> {
               // Absent params reach the handler as an empty object; as_object would throw on a
               // null.
               if (params.as_object().empty()) co_return Result<value>::Fail(ErrorCode::NotFound, "nothing here");
               co_return Result<value>::Ok(params);
             });
  // A returned failure keeps its own code and message, unlike a thrown exception, whose text is
  // replaced.
  EXPECT_EQ(
      ReplyText(Dispatch(R"({"id":1,"method":"n.req"})")),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"nothing here","data":{"code":"dravin_not_found"}}})");
  // The escape is read into one character and written as an escape again, now with upper-case hex
  // digits.
  EXPECT_EQ(ReplyText(Dispatch(R"({"id":2,"method":"n.req","params":{"a":"\u00e9"}})")),
            R"({"jsonrpc":"2.0","id":2,"result":{"a":"\u00E9"}})");
}

TEST_F(DispatchTest, RefusalsEchoAtMostTheFirst256BytesOfTheMethodName) {
  std::string twoByte;
  while (twoByte.size() < 200 * 1000) twoByte += "\xC3\xA9";  // 200 KB of "é"
  std::string threeByte;
  while (threeByte.size() < 300) threeByte += "\xE2\x82\xAC";  // "€"
  struct Case {
    const char* Name;
    std::string Method;
    std::string Echoed;
  };
  // The limit counts bytes, but a character is never split. 256 bytes hold exactly 128 two-byte
  // characters, while three-byte ones fit 85 times, which gives 255 bytes and leaves one unused.
  const std::vector<Case> cases = {
      {"short", "t.missing", "t.missing"},
      {"exactly the limit", std::string(256, 'm'), std::string(256, 'm')},
      {"one byte over", std::string(257, 'm'), std::string(256, 'm')},
      {"two-byte characters, 200 KB", twoByte, twoByte.substr(0, 256)},
      {"three-byte characters, cut before the one that does not fit", threeByte, threeByte.substr(0, 255)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(EchoedMethodName(c.Method), c.Echoed);
    const std::string request = R"({"id":1,"method":")" + c.Method + R"("})";
    const RpcDispatch outcome = Dispatch(request.c_str());
    ASSERT_TRUE(outcome.Reply && outcome.Reply->Error);
    EXPECT_EQ(outcome.Reply->Error->Message, "method " + c.Echoed + " is not declared");
    EXPECT_EQ(outcome.Method, c.Echoed);
    // Escaped, the reply stays small whatever the peer sent.
    EXPECT_LT(outcome.Reply->ToJson().size(), 2048u);
  }
}

TEST_F(DispatchTest, SecondRegistrationReplacesTheFirst) {
  router_.OnNotify("n.note", DravinRpcContext::RevokedParams, Noted);
  router_.OnNotify("n.note", DravinRpcContext::RevokedParams,
                   [](Ctx& c, RevokedParams p, std::stop_token) -> awaitable<void> {
                     c.Calls.push_back("second:" + p.Reason);
                     co_return;
                   });
  Dispatch(R"({"method":"n.note","params":{"reason":"r"}})");
  // A single entry shows that the first handler did not run as well.
  EXPECT_EQ(ctx_.Calls, std::vector<std::string>{"second:r"});
}

// A handler that ends with the given failure.
template <class E>
auto Throwing(E failure) {
  // The failure is captured by value, as the handler is used long after this function has
  // returned. The coroutine reads it through the lambda object, which must therefore stay alive
  // until the coroutine ends.
  return [failure](Ctx&, value, std::stop_token) -> awaitable<Result<value>> {
    throw failure;
    // Never reached, but it makes the lambda a coroutine: the exception comes out when the result
    // is awaited and not already at the call.
    co_return Result<value>::Ok(nullptr);
  };
}

// What Asio reports for a cancelled operation, here thrown without any operation behind it.
const boost::system::system_error kAborted(boost::asio::error::operation_aborted);

TEST_F(DispatchTest, HandlerFailuresAreInternalErrorsAndReachTheHook) {
  // The text must show up in the hook only; the peer gets a fixed "internal error" in its place.
  router_.On("n.req", JsonTypeInfo<value>{}, JsonTypeInfo<value>{}, Throwing(std::runtime_error("secret detail")));
  const RpcDispatch outcome = Dispatch(R"({"id":1,"method":"n.req"})");
  EXPECT_EQ(
      ReplyText(outcome),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"internal error","data":{"code":"dravin_internal"}}})");
  // The peer sent a proper request, so a failing handler does not count against it.
  EXPECT_FALSE(outcome.Violation);
  EXPECT_EQ(hookContext_, &ctx_);
  EXPECT_EQ(hookTexts_, std::vector<std::string>{"secret detail"});

  // A failing notification is never answered but still reaches the hook.
  router_.OnNotify("n.note", JsonTypeInfo<value>{}, [](Ctx&, value, std::stop_token) -> awaitable<void> {
    throw IoException("disk gone");
    co_return;
  });
  EXPECT_EQ(ReplyText(Dispatch(R"({"method":"n.note"})")), "none");
  EXPECT_EQ(hookTexts_.back(), "disk gone");
}

TEST_F(DispatchTest, CancellationPropagatesOnlyWhenTheDispatchStopFired) {
  // Stopped before the dispatch begins, so the stop has already fired when the handler throws.
  std::stop_source fired;
  fired.request_stop();
  const char* request = R"({"id":1,"method":"n.req"})";

  router_.On("n.req", JsonTypeInfo<value>{}, JsonTypeInfo<value>{}, Throwing(kAborted));
  // Both forms of cancellation must get through with their type intact: Asio's error code here,
  // and the library's own exception below.
  EXPECT_THROW(Dispatch(request, fired.get_token()), boost::system::system_error);
  router_.On("n.req", JsonTypeInfo<value>{}, JsonTypeInfo<value>{}, Throwing(OperationCanceledException("stopped")));
  EXPECT_THROW(Dispatch(request, fired.get_token()), OperationCanceledException);
  EXPECT_TRUE(hookTexts_.empty());

  // The same failures without the dispatch's stop are the handler's own.
  router_.On("n.req", JsonTypeInfo<value>{}, JsonTypeInfo<value>{}, Throwing(kAborted));
  EXPECT_EQ(Dispatch(request).Reply->Error->Message, "internal error");
  router_.On("n.req", JsonTypeInfo<value>{}, JsonTypeInfo<value>{}, Throwing(OperationCanceledException("own")));
  EXPECT_EQ(Dispatch(request).Reply->Error->Message, "internal error");
  // A stop that fired does not turn an ordinary failure into a cancellation.
  router_.On("n.req", JsonTypeInfo<value>{}, JsonTypeInfo<value>{}, Throwing(std::logic_error("bug")));
  EXPECT_EQ(Dispatch(request, fired.get_token()).Reply->Error->Message, "internal error");
  // The two cancellations without a stop and the logic_error; the two that propagated are not
  // among them.
  EXPECT_EQ(hookTexts_.size(), 3u);
}

TEST_F(DispatchTest, AnAbortedWaitInsideTheHandlerIsAnOrdinaryFailure) {
  router_.On("n.req", JsonTypeInfo<value>{}, JsonTypeInfo<value>{},
             [](Ctx&, value, std::stop_token) -> awaitable<Result<value>> {
               // The hour is never waited out: only the cancel below ends the wait.
               boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
               // Posted and not called directly, because cancel affects only a wait already under
               // way. The posted function runs once the coroutine has suspended in async_wait and
               // given up the thread; cancelled earlier, the timer would wait its full hour. The
               // reference stays valid because the suspended coroutine keeps the timer alive.
               boost::asio::post(timer.get_executor(), [&timer] { timer.cancel(); });
               // With use_awaitable the aborted wait arrives as a thrown system_error.
               co_await timer.async_wait(boost::asio::use_awaitable);
               co_return Result<value>::Ok(nullptr);
             });
  const RpcDispatch outcome = Dispatch(R"({"id":1,"method":"n.req"})");
  EXPECT_EQ(outcome.Reply->Error->Code, RpcError::kInternalError);
  ASSERT_EQ(hookTexts_.size(), 1u);
}

TEST_F(DispatchTest, ResolveAndCompleteAreSynchronous) {
  router_.On("n.req", DravinRpcContext::StateSyncParams, DravinRpcContext::StateSyncResult, Applied);
  const RpcMessage request = Message(R"({"id":5,"method":"n.req"})");
  // Resolve only picks the route and runs no handler. It gives either a route to run or a finished
  // outcome when there is nothing to run.
  const auto resolved = router_.Resolve(ctx_, request);
  ASSERT_TRUE(std::holds_alternative<const Router::Route*>(resolved));
  EXPECT_EQ(ReplyText(Router::Complete(request, Result<value>::Ok(value{{"v", 1}}))),
            R"({"jsonrpc":"2.0","id":5,"result":{"v":1}})");
  // Without an id there is nobody to answer, so even a successful result is dropped.
  EXPECT_EQ(ReplyText(Router::Complete(Message(R"({"method":"n.note"})"), Result<value>::Ok(1))), "none");

  // Declared but without a handler here: a finished outcome that has no reply, as there is no id,
  // and is not a violation.
  const auto unknown = router_.Resolve(ctx_, Message(R"({"method":"n.note"})"));
  ASSERT_TRUE(std::holds_alternative<RpcDispatch>(unknown));
  EXPECT_FALSE(std::get<RpcDispatch>(unknown).Reply.has_value());
  EXPECT_FALSE(std::get<RpcDispatch>(unknown).Violation);
}

}  // namespace
}  // namespace dravin
