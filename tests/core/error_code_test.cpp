/*
 * Pins down the value behaviour of error codes, errors, results and node ids. Codes and ids
 * compare and hash by their text, so one built from received text matches a constant or another
 * instance with the same text. An error adds a message to a code, and a result counts as failed
 * because it holds an error, whatever its value is. Each test builds its own objects, so no order
 * between the tests matters.
 */
#include "dravin/core/error_code.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "dravin/core/node_id.hpp"

namespace dravin {
namespace {

TEST(ErrorCodeTest, ReceivedTextEqualsTheConstant) {
  // Joining two pieces gives the text its own storage, so a comparison by address instead of by
  // content would fail here.
  std::string received = "dravin_";
  received += "timeout";  // built at run time, as a decoded peer error would be
  const ErrorCode fromPeer(received);
  EXPECT_EQ(fromPeer, ErrorCode::Timeout);
  // Equal codes must hash alike, or a received code would miss its constant in a hashed container.
  EXPECT_EQ(std::hash<ErrorCode>{}(fromPeer), std::hash<ErrorCode>{}(ErrorCode::Timeout));
  EXPECT_NE(fromPeer, ErrorCode::Internal);
  EXPECT_NE(ErrorCode("Dravin_Timeout"), ErrorCode::Timeout);  // ordinal, case counts

  const ErrorCode custom("panel_specific_code");
  EXPECT_EQ(custom.ToString(), "panel_specific_code");
  std::unordered_set<ErrorCode> codes{custom, ErrorCode::Timeout};
  // The key is a fresh object, so the lookup succeeds only if both the hash and the equality go by
  // the text.
  EXPECT_TRUE(codes.contains(ErrorCode("panel_specific_code")));
}

TEST(ErrorCodeTest, CodeWithoutTextHashesToZero) {
  EXPECT_EQ(std::hash<ErrorCode>{}(ErrorCode{}), 0u);
  EXPECT_EQ(ErrorCode{}, ErrorCode{});
  // A code without text still yields an empty string here, so reading it needs no check first.
  EXPECT_EQ(ErrorCode{}.Value(), "");
}

TEST(ErrorCodeTest, SeventeenDistinctConstants) {
  // The texts are compared with what peers send, so each is spelled out here. A new constant needs
  // a row in this table and a higher count below.
  const std::vector<std::pair<ErrorCode, std::string>> constants = {
      {ErrorCode::Unauthorized, "dravin_unauthorized"},
      {ErrorCode::Forbidden, "dravin_forbidden"},
      {ErrorCode::Unsupported, "dravin_unsupported"},
      {ErrorCode::ProtocolViolation, "dravin_protocol_violation"},
      {ErrorCode::InvalidParams, "dravin_invalid_params"},
      {ErrorCode::NotFound, "dravin_not_found"},
      {ErrorCode::Internal, "dravin_internal"},
      {ErrorCode::Timeout, "dravin_timeout"},
      {ErrorCode::NodeOffline, "dravin_node_offline"},
      {ErrorCode::NodePending, "dravin_node_pending"},
      {ErrorCode::NodeDisabled, "dravin_node_disabled"},
      {ErrorCode::NameConflict, "dravin_name_conflict"},
      {ErrorCode::JoinTokenInvalid, "dravin_join_token_invalid"},
      {ErrorCode::JoinTokenExpired, "dravin_join_token_expired"},
      {ErrorCode::ProofInvalid, "dravin_proof_invalid"},
      {ErrorCode::FrameTooLarge, "dravin_frame_too_large"},
      {ErrorCode::BinaryMismatch, "dravin_binary_mismatch"},
  };
  // The set merges equal texts, so two rows sharing one text would bring the size below 17.
  std::set<std::string> texts;
  for (const auto& [code, text] : constants) {
    EXPECT_EQ(code.Value(), text);
    texts.insert(code.Value());
  }
  EXPECT_EQ(texts.size(), 17u);
}

TEST(DravinErrorTest, TextForm) {
  // The separator stays even when the message is empty.
  EXPECT_EQ(DravinError(ErrorCode::Timeout, "").ToString(), "dravin_timeout: ");
  EXPECT_EQ(DravinError(ErrorCode::NotFound, "no node n-1").ToString(), "dravin_not_found: no node n-1");
  // The message goes in unescaped, so the text can hold the separator more than once: code "other"
  // with message "a: b" gives "other: a: b".
  EXPECT_EQ(DravinError(ErrorCode("other"), "a: b").ToString(), "other: a: b");
  std::ostringstream out;
  out << DravinError(ErrorCode::Internal, "boom");
  EXPECT_EQ(out.str(), "dravin_internal: boom");
}

TEST(DravinErrorTest, ComparesByValue) {
  const DravinError a(ErrorCode::Forbidden, "no");
  // Both parts decide equality: the next two lines change only the message's case, then only the
  // code.
  EXPECT_EQ(a, DravinError(ErrorCode("dravin_forbidden"), "no"));
  EXPECT_NE(a, DravinError(ErrorCode::Forbidden, "No"));
  EXPECT_NE(a, DravinError(ErrorCode::Unauthorized, "no"));
}

TEST(ResultTest, FailIsNeverASuccess) {
  const auto failed = Result<int>::Fail(ErrorCode::InvalidParams, "bad");
  EXPECT_FALSE(failed.IsSuccess());
  // The value of a failure is the type's default, 0 here, which a success may hold as well.
  EXPECT_EQ(failed.Value, 0);
  ASSERT_TRUE(failed.Error.has_value());
  EXPECT_EQ(*failed.Error, DravinError(ErrorCode::InvalidParams, "bad"));

  // An empty message and a default value still make a failure.
  const auto quiet = Result<std::optional<std::string>>::Fail(ErrorCode::Timeout, "");
  EXPECT_FALSE(quiet.IsSuccess());
  EXPECT_FALSE(quiet.Value.has_value());

  // Holds the same value 0 as the failure above, so only the error tells the two apart.
  const auto ok = Result<int>::Ok(0);
  EXPECT_TRUE(ok.IsSuccess());
  EXPECT_FALSE(ok.Error.has_value());
  const auto okText = Result<std::string>::Ok("x");
  EXPECT_TRUE(okText.IsSuccess());
  EXPECT_EQ(okText.Value, "x");
}

TEST(NodeIdTest, ValueSemantics) {
  const NodeId a("node-1");
  EXPECT_EQ(a, NodeId(std::string("node-") + "1"));
  EXPECT_NE(a, NodeId("Node-1"));
  EXPECT_EQ(a.ToString(), "node-1");
  EXPECT_EQ(std::hash<NodeId>{}(a), std::hash<std::string>{}("node-1"));
  // An id built without text reports no text at all, rather than an empty one.
  EXPECT_FALSE(NodeId{}.Text().has_value());
  EXPECT_EQ(NodeId::FromText("x").Text(), std::optional<std::string>("x"));
}

}  // namespace
}  // namespace dravin
