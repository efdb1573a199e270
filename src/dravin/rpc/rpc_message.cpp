/*
 * Builds, reads and writes RPC messages, and converts between DravinError and the wire's error
 * object. Outgoing failures pass through RpcError::From, and ToDravinError turns a received error
 * back. Incoming text goes through Parse to FromValue, which checks the shape before the generic
 * mapping runs. Frames then carry such text, or binary data, as bytes.
 */
#include "dravin/rpc/rpc_message.hpp"

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_reader.hpp"

namespace dravin {

RpcError RpcError::From(const DravinError& error) {
  RpcError result;
  if (error.Code == ErrorCode::Unsupported) {
    result.Code = kMethodNotFound;
  } else if (error.Code == ErrorCode::InvalidParams) {
    result.Code = kInvalidParams;
  } else if (error.Code == ErrorCode::Internal) {
    result.Code = kInternalError;
  } else {
    // Other codes share this number; a ProtocolViolation goes out as -32000 and is told apart by
    // the code text in Data.
    result.Code = kServerError;
  }
  result.Message = error.Message;
  result.Data = RpcErrorData{.Code = error.Code.Value(), .Detail = std::nullopt};
  return result;
}

DravinError RpcError::ToDravinError() const {
  // Both Data and its code may be missing, and then the error counts as Internal. The message text
  // is kept either way.
  if (Data && Data->Code) return DravinError(ErrorCode(*Data->Code), Message);
  return DravinError(ErrorCode::Internal, Message);
}

RpcMessage RpcMessage::Success(std::optional<std::int64_t> id, boost::json::value result) {
  RpcMessage message;
  message.Id = id;
  message.Result = std::move(result);
  return message;
}

RpcMessage RpcMessage::Failure(std::optional<std::int64_t> id, const DravinError& error) {
  RpcMessage message;
  message.Id = id;
  message.Error = RpcError::From(error);
  return message;
}

RpcMessage RpcMessage::Parse(std::string_view utf8) { return FromValue(json::Parse(utf8)); }

RpcMessage RpcMessage::FromValue(const boost::json::value& value) {
  // The generic reader takes null for a record's defaults; a frame holding
  // null is no message at all.
  if (!value.is_object()) {
    throw JsonException("an RPC message must be a JSON object, got " + std::string(json::KindText(value)));
  }
  return json::FromValue<RpcMessage>(value);
}

std::string RpcMessage::ToJson() const { return json::Write(*this, json::Nulls::Omit); }

std::string_view ToString(FrameKind kind) noexcept {
  switch (kind) {
    case FrameKind::Text: return "Text";
    case FrameKind::Binary: return "Binary";
  }
  return "Unknown";
}

// Copies the bytes, so the caller's text may go away once this returns. The encoding is not
// checked.
RpcFrame RpcFrame::Text(std::string_view utf8) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(utf8.data());
  return RpcFrame(FrameKind::Text, Buffer(begin, begin + utf8.size()));
}

// The view points into the shared buffer and must not outlive the last holder of it. The frame's
// kind is not looked at, so a Binary frame yields its raw bytes.
std::string_view RpcFrame::AsText() const noexcept {
  return std::string_view(reinterpret_cast<const char*>(bytes_->data()), bytes_->size());
}

std::string RpcFrame::ToString() const {
  return "RpcFrame { Kind = " + std::string(dravin::ToString(kind_)) + ", Data = " + std::to_string(bytes_->size()) +
         " bytes }";
}

}  // namespace dravin
