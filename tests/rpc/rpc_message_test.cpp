/*
 * Checks how RPC messages are read from and written to JSON, how errors pass between DravinError
 * and their wire form, and what makes two frames equal. Most tests walk a table of literal JSON
 * texts, and the trace names the row that failed. Written texts are compared as whole strings and
 * mostly parsed again, so member order and the leaving out of unset members are part of what is
 * checked.
 */
#include "dravin/rpc/rpc_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/rpc/dravin_rpc_context.hpp"

namespace dravin {
namespace {

// One text and what Parse must make of it. At most one of the three flags is true; all three are
// false for a message with neither id nor method.
struct ReadCase {
  std::string Text;
  std::optional<std::int64_t> Id;
  bool IsRequest;
  bool IsNotification;
  bool IsResponse;
};

TEST(RpcMessageTest, ReadsIdFormsAndTellsResponsesApart) {
  // The large ids catch a detour through double: 9007199254740993 is 2^53 + 1 and would come back
  // as 9007199254740992. The last two rows are the ends of the signed 64-bit range and must still
  // be read.
  const std::vector<ReadCase> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"m","params":{}})", 7, true, false, false},
      {R"({"jsonrpc":"2.0","method":"m"})", std::nullopt, false, true, false},
      // A method makes it a request whatever else it carries.
      {R"({"id":3,"method":"m","result":1,"error":{"code":1}})", 3, true, false, false},
      {R"({"id":4})", 4, false, false, true},
      {R"({"id":5,"result":null})", 5, false, false, true},
      // A null id is no id: neither method nor id, so not a response either.
      {R"({"id":null,"error":{"code":-32700,"message":"x"}})", std::nullopt, false, false, false},
      {R"({"id":9007199254740993,"result":{}})", 9007199254740993LL, false, false, true},
      {R"({"id":9223372036854775807})", INT64_MAX, false, false, true},
      {R"({"id":-9223372036854775808})", INT64_MIN, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const RpcMessage message = RpcMessage::Parse(c.Text);
    EXPECT_EQ(message.Id, c.Id);
    EXPECT_EQ(message.IsRequest(), c.IsRequest);
    EXPECT_EQ(message.IsNotification(), c.IsNotification);
    EXPECT_EQ(message.IsResponse(), c.IsResponse);
  }
}

TEST(RpcMessageTest, UnreadableMessagesFailAsJsonErrors) {
  // Broken JSON and well-formed JSON of the wrong shape must fail with the same exception type, so
  // a caller can treat both alike. For ids the written form counts, not the value: 1.0 and 1e2 are
  // refused although both are whole numbers. 9223372036854775808 is one more than the largest id
  // accepted above.
  const std::vector<std::string> cases = {
      R"({"id":"1","method":"m"})",     // string id
      R"({"id":1.5,"method":"m"})",     // fraction
      R"({"id":1.0,"method":"m"})",     // integral, but not written as an integer
      R"({"id":1e2,"method":"m"})",     //
      R"({"id":9223372036854775808})",  // above 64 signed bits
      R"({"id":true})",                 //
      R"({"id":1,"error":"boom"})",     // error not an object
      R"({"id":1,"error":[]})",         //
      R"({"method":5})",                // method not a string
      R"([{"id":1,"method":"m"}])",     // a batch
      "null",
      "42",
      R"("text")",
      "{",
      "",
      R"({"id":1,} )",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(RpcMessage::Parse(text), JsonException);
  }
}

TEST(RpcMessageTest, ReadsMembersExactlyAndKeepsDefaults) {
  // With "Method" not recognised, only the id is left, which makes this a response. Unknown
  // members are skipped together with whatever is nested in them.
  const RpcMessage bare = RpcMessage::Parse(R"({"id":1,"Method":"m","extra":[1,{"a":2}]})");
  EXPECT_EQ(bare.Jsonrpc, "2.0");
  EXPECT_FALSE(bare.Method.has_value());  // names are case-sensitive
  EXPECT_TRUE(bare.IsResponse());

  // Another version is kept as received, not refused. A null params reads as absent, and a result
  // is kept even beside a method.
  const RpcMessage old = RpcMessage::Parse(R"({"jsonrpc":"1.0","method":"m","params":null,"result":[1]})");
  EXPECT_EQ(old.Jsonrpc, "1.0");
  EXPECT_FALSE(old.Params.has_value());
  // Has to be an ASSERT: it ends the test before the next line dereferences an empty optional.
  ASSERT_TRUE(old.Result.has_value());
  EXPECT_EQ(*old.Result, boost::json::value({1}));

  const RpcMessage failed = RpcMessage::Parse(R"({"id":2,"error":{"code":-32000,"message":"no","data":null}})");
  ASSERT_TRUE(failed.Error.has_value());
  EXPECT_EQ(failed.Error->Code, -32000);
  EXPECT_EQ(failed.Error->Message, "no");
  EXPECT_FALSE(failed.Error->Data.has_value());
}

TEST(RpcMessageTest, WritesOnlyMembersWithValues) {
  HeartbeatParams heartbeat;
  heartbeat.Extra = boost::json::value{{"load", 2.5}};
  // Member order counts here, since whole strings are compared. Params without any set member are
  // still written, as {}, and a failure without an id leaves the id out where one might expect
  // null. A null result does get written, because a success needs its result member.
  const std::vector<std::pair<RpcMessage, std::string>> cases = {
      {RpcMessage::Request(9007199254740993LL, "dravin.heartbeat", heartbeat, DravinRpcContext::HeartbeatParams),
       R"({"jsonrpc":"2.0","id":9007199254740993,"method":"dravin.heartbeat","params":{"extra":{"load":2.5}}})"},
      {RpcMessage::Notification("dravin.heartbeat", HeartbeatParams{}, DravinRpcContext::HeartbeatParams),
       R"({"jsonrpc":"2.0","method":"dravin.heartbeat","params":{}})"},
      {RpcMessage::Success(3, boost::json::value{{"ok", true}}), R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})"},
      {RpcMessage::Success(3, nullptr), R"({"jsonrpc":"2.0","id":3,"result":null})"},
      {RpcMessage::Failure(4, DravinError(ErrorCode::Timeout, "late")),
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"late","data":{"code":"dravin_timeout"}}})"},
      {RpcMessage::Failure(std::nullopt, DravinError(ErrorCode::Internal, "")),
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"","data":{"code":"dravin_internal"}}})"},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(message.ToJson(), expected);
    // Reads back unchanged, but for a null result, which reads as no result.
    if (message.Result && message.Result->is_null()) continue;
    EXPECT_EQ(RpcMessage::Parse(expected).ToJson(), expected);
  }
}

TEST(RpcErrorTest, NumberDependsOnlyOnTheCode) {
  // Three codes have a number of their own; the rest share -32000, including codes made from free
  // text. Matching is case-sensitive: "Dravin_Internal" gets -32000 and not the -32603 of
  // Internal.
  const std::vector<std::pair<ErrorCode, std::int32_t>> cases = {
      {ErrorCode::Unsupported, -32601},       {ErrorCode::InvalidParams, -32602},
      {ErrorCode::Internal, -32603},          {ErrorCode::Timeout, -32000},
      {ErrorCode::ProtocolViolation, -32000}, {ErrorCode("panel_specific"), -32000},
      {ErrorCode("Dravin_Internal"), -32000},
  };
  for (const auto& [code, number] : cases) {
    SCOPED_TRACE(code.Value());
    const RpcError error = RpcError::From(DravinError(code, "msg"));
    EXPECT_EQ(error.Code, number);
    EXPECT_EQ(error.Message, "msg");
    ASSERT_TRUE(error.Data.has_value());
    EXPECT_EQ(error.Data->Code, code.Value());
    EXPECT_FALSE(error.Data->Detail.has_value());
    // Works only because the code text travels in the data: Timeout and ProtocolViolation both
    // have the number -32000, which could not tell them apart.
    EXPECT_EQ(error.ToDravinError(), DravinError(code, "msg"));  // round trip
  }
}

TEST(RpcErrorTest, ReceivedCodeComesFromDataNeverFromTheNumber) {
  // Without data, with null data or with a null code the result is Internal, whatever the number
  // says: -32601 does not turn back into Unsupported, although From writes it for that code. In
  // the last row the missing message becomes an empty one.
  const std::vector<std::pair<std::string, DravinError>> cases = {
      {R"({"code":-32601,"message":"Method not found"})", DravinError(ErrorCode::Internal, "Method not found")},
      {R"({"code":-32602,"message":"bad","data":null})", DravinError(ErrorCode::Internal, "bad")},
      {R"({"code":-32000,"message":"m","data":{"code":null}})", DravinError(ErrorCode::Internal, "m")},
      // Data without a code keeps the data's default: an empty code.
      {R"({"code":-32603,"message":"m","data":{"detail":"x"}})", DravinError(ErrorCode(""), "m")},
      {R"({"code":-32603,"message":"m","data":{"code":"dravin_not_found"}})", DravinError(ErrorCode::NotFound, "m")},
      {R"({"code":1,"data":{"code":"custom_code","detail":{"n":1}},"extra":0})",
       DravinError(ErrorCode("custom_code"), "")},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // The error is wrapped in a response, so it goes through the same reading as one received from
    // a peer.
    const RpcMessage message = RpcMessage::Parse(R"({"id":1,"error":)" + text + "}");
    ASSERT_TRUE(message.Error.has_value());
    EXPECT_EQ(message.Error->ToDravinError(), expected);
  }
}

TEST(RpcFrameTest, CopiesShareTheBufferAndEqualityComparesIt) {
  const RpcFrame frame = RpcFrame::Text("01234567");
  const RpcFrame copy = frame;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(frame, copy);
  // Compares addresses, not contents: copying a frame must not copy its bytes.
  EXPECT_EQ(frame.Data().data(), copy.Data().data());
  EXPECT_NE(frame, RpcFrame::Text("01234567"));  // same bytes, other buffer
  EXPECT_NE(frame, RpcFrame(FrameKind::Binary, frame.Bytes()));
  EXPECT_EQ(frame.AsText(), "01234567");
  // A default frame can be asked for its data and gives an empty range.
  EXPECT_EQ(RpcFrame().Data().size(), 0u);
  // The text form gives the size and not the content; "01234567" has 8 bytes.
  EXPECT_EQ(frame.ToString(), "RpcFrame { Kind = Text, Data = 8 bytes }");
}

}  // namespace
}  // namespace dravin
