// What the receive loop makes of single frames, and the pending-request
// table, without any loop around them.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dravin/core/task_handle.hpp"
#include "dravin/rpc/rpc_session.hpp"

namespace dravin {
namespace {

using Action = InboundFrame::Action;

TEST(RpcSessionFramesTest, ClassifiesTextAndBinaryFrames) {
  struct Case {
    const char* Text;
    Action Expected;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":3,"method":"m"})", Action::Dispatch},
      {R"({"jsonrpc":"2.0","method":"m"})", Action::Dispatch},
      // A method makes it a request, whatever else it carries.
      {R"({"jsonrpc":"2.0","id":3,"method":"m","result":1})", Action::Dispatch},
      {R"({"jsonrpc":"2.0","id":3,"result":1})", Action::Response},
      {R"({"id":3})", Action::Response},
      {R"({"jsonrpc":"2.0","id":9007199254740993,"error":{"code":1}})", Action::Response},
      // The standard answer to an unreadable request: neither id nor
      // method, so it goes to the router (and fails its check there).
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", Action::Dispatch},
      {R"({})", Action::Dispatch},
      {"not json", Action::Discard},
      {"null", Action::Discard},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", Action::Discard},
      {R"({"jsonrpc":"2.0","id":"1","method":"m"})", Action::Discard},
      {R"({"jsonrpc":"2.0","id":1.5,"result":1})", Action::Discard},
      {R"({"jsonrpc":"2.0","id":1,"error":"boom"})", Action::Discard},
      {"", Action::Discard},
  };
  for (const Case& c : cases) {
    const InboundFrame inbound = ClassifyFrame(RpcFrame::Text(c.Text));
    EXPECT_EQ(inbound.What, c.Expected) << c.Text;
    EXPECT_EQ(inbound.Message.has_value(), c.Expected != Action::Discard) << c.Text;
  }
  // Invalid UTF-8 inside a string is no message either.
  EXPECT_EQ(ClassifyFrame(RpcFrame(FrameKind::Text, RpcFrame::Buffer{'"', 0xC3, 0x28, '"'})).What, Action::Discard);
  // Binary frames are never read as JSON.
  EXPECT_EQ(ClassifyFrame(RpcFrame::Binary({'{', '}'})).What, Action::Binary);
}

// "[0,0,...,0]" of about `bytes` bytes: the document that takes the most
// memory per byte of text.
std::string ZerosArray(std::size_t bytes) {
  std::string text = "[0";
  text.reserve(bytes + 2);
  while (text.size() + 2 < bytes) text += ",0";
  text += ']';
  return text;
}

TEST(RpcSessionFramesTest, ParsingStaysWithinItsMemoryBudget) {
  constexpr std::size_t kBudget = RpcSessionOptions{}.ParseMemoryBytes;
  const std::string zeros = ZerosArray(16 * 1024 * 1024);  // 8.4 M numbers
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"m","params":)";
  struct Case {
    const char* Name;
    std::string Text;
    bool Read;
  };
  const std::vector<Case> cases = {
      {"a 16 MiB array of zeros", request + zeros + "}", false},
      {"the same array alone", zeros, false},
      {"a 16 MiB string", request + R"({"blob":")" + std::string(16 * 1024 * 1024, 'x') + R"("}})", true},
      {"an array of zeros that fits", request + ZerosArray(256 * 1024) + "}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ParseMessage(c.Text, kBudget).has_value(), c.Read);
    // What does not fit is one unreadable frame, nothing more.
    EXPECT_EQ(ClassifyFrame(RpcFrame::Text(c.Text), kBudget).What, c.Read ? Action::Dispatch : Action::Discard);
  }
}

TEST(RpcSessionFramesTest, RepliesTheWriterRefusesBecomeInternalErrors) {
  const std::string internalError =
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"internal error","data":{"code":"dravin_internal"}}})";
  struct Case {
    const char* Name;
    RpcMessage Reply;
    std::string Written;
  };
  const std::vector<Case> cases = {
      {"an ordinary reply", RpcMessage::Success(7, boost::json::value{{"ok", true}}),
       R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
      {"a result that is not finite",
       RpcMessage::Success(7, boost::json::value{{"n", std::numeric_limits<double>::infinity()}}), internalError},
      {"a result that is not a number", RpcMessage::Success(7, boost::json::value(std::nan(""))), internalError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const RpcFrame frame = WriteReply(c.Reply);
    EXPECT_EQ(frame.Kind(), FrameKind::Text);
    EXPECT_EQ(frame.AsText(), c.Written);
  }
}

TEST(RpcSessionFramesTest, ViolationsAreCountedUpToTheToleratedNumber) {
  ViolationCount twenty(20);
  for (int i = 1; i <= 20; ++i) EXPECT_FALSE(twenty.Record()) << i;
  EXPECT_TRUE(twenty.Record());
  EXPECT_EQ(twenty.Count(), 21);
  ViolationCount none(0);
  EXPECT_TRUE(none.Record());
}

RpcMessage Answer(std::int64_t id, int value) { return RpcMessage::Success(id, boost::json::value(value)); }

TEST(RpcSessionFramesTest, PendingRequestsCompleteOnceAndOnlyWhileRegistered) {
  PendingRequests pending;
  EXPECT_EQ(pending.NextId(), 1);
  EXPECT_EQ(pending.NextId(), 2);
  auto first = pending.Register(1);
  auto second = pending.Register(2);
  EXPECT_FALSE(pending.Complete(Answer(7, 0)));
  EXPECT_TRUE(pending.Complete(Answer(1, 10)));
  // Answered already: a second answer under the same id is nobody's.
  EXPECT_FALSE(pending.Complete(Answer(1, 11)));
  EXPECT_EQ(first->TakeResponse()->Result, boost::json::value(10));

  pending.CancelAll();
  EXPECT_EQ(pending.Count(), 0u);
  EXPECT_TRUE(second->IsCompleted());
  EXPECT_FALSE(second->TakeResponse().has_value());
  EXPECT_FALSE(pending.Complete(Answer(2, 12)));
  EXPECT_EQ(pending.NextId(), 3);
}

TEST(RpcSessionFramesTest, CompletionResumesTheWaiterOnItsOwnExecutor) {
  boost::asio::io_context io;
  PendingReply reply;
  auto waiter = Spawn(io.get_executor(), reply.WaitAsync({}));
  io.poll();
  EXPECT_FALSE(waiter.IsDone());
  reply.Complete(Answer(1, 1));
  // Completing ran nothing: the waiter goes on only when its executor runs.
  EXPECT_FALSE(waiter.IsDone());
  io.poll();
  EXPECT_TRUE(waiter.IsDone());
}

}  // namespace
}  // namespace dravin
