// What the receive loop makes of single frames, and the pending-request
// table, without any loop around them.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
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
