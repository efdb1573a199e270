#pragma once
// JSON-RPC 2.0 messages, their error objects and the frames that carry them.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <vector>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "dravin/core/error_code.hpp"
#include "dravin/core/json/json_mapping.hpp"
#include "dravin/rpc/json_type_info.hpp"

namespace dravin {

// The protocol side of a JSON-RPC error: the error code text of the sender.
struct RpcErrorData {
  // Kept apart from "no code" because a null code means the sender gave none.
  std::optional<std::string> Code = std::string();
  // Never filled here. Peers put anything in it, so any JSON value reads;
  // nothing looks at it.
  std::optional<boost::json::value> Detail;

  static constexpr auto JsonMembers =
      std::make_tuple(json::Member("code", &RpcErrorData::Code), json::Member("detail", &RpcErrorData::Detail));
};

struct RpcError {
  std::int32_t Code = 0;
  std::string Message;
  std::optional<RpcErrorData> Data;

  static constexpr std::int32_t kMethodNotFound = -32601;
  static constexpr std::int32_t kInvalidParams = -32602;
  static constexpr std::int32_t kInternalError = -32603;
  static constexpr std::int32_t kServerError = -32000;

  // The number depends only on the code; the code text always travels in data.
  static RpcError From(const DravinError& error);
  // The code comes from data, never from the number: a peer's number alone
  // says too little to act on.
  DravinError ToDravinError() const;

  static constexpr auto JsonMembers =
      std::make_tuple(json::Member("code", &RpcError::Code), json::Member("message", &RpcError::Message),
                      json::Member("data", &RpcError::Data));
};

// One request, notification or response; members without a value are left
// out when written.
struct RpcMessage {
  std::string Jsonrpc = std::string(kVersion);
  std::optional<std::int64_t> Id;
  std::optional<std::string> Method;
  std::optional<boost::json::value> Params;
  std::optional<boost::json::value> Result;
  std::optional<RpcError> Error;

  static constexpr std::string_view kVersion = "2.0";

  // A message with a method is never a response, whatever else it carries.
  bool IsResponse() const noexcept { return !Method && Id; }
  bool IsRequest() const noexcept { return Method && Id; }
  bool IsNotification() const noexcept { return Method && !Id; }

  template <class P>
  static RpcMessage Request(std::int64_t id, std::string method, const P& params, const JsonTypeInfo<P>& info) {
    RpcMessage message = Notification(std::move(method), params, info);
    message.Id = id;
    return message;
  }
  template <class P>
  static RpcMessage Notification(std::string method, const P& params, const JsonTypeInfo<P>& info) {
    RpcMessage message;
    message.Method = std::move(method);
    message.Params = info.ToValue(params);
    return message;
  }
  static RpcMessage Success(std::optional<std::int64_t> id, boost::json::value result);
  static RpcMessage Failure(std::optional<std::int64_t> id, const DravinError& error);

  // Reads one message from UTF-8 JSON; throws JsonException when the text is
  // not JSON, not an object, has an id that is not a 64-bit integer or an
  // error that is not an object.
  static RpcMessage Parse(std::string_view utf8);
  static RpcMessage FromValue(const boost::json::value& value);
  std::string ToJson() const;

  static constexpr auto JsonMembers =
      std::make_tuple(json::Member("jsonrpc", &RpcMessage::Jsonrpc), json::Member("id", &RpcMessage::Id),
                      json::Member("method", &RpcMessage::Method), json::Member("params", &RpcMessage::Params),
                      json::Member("result", &RpcMessage::Result), json::Member("error", &RpcMessage::Error));
};

enum class FrameKind : std::uint8_t { Text = 0, Binary = 1 };

std::string_view ToString(FrameKind kind) noexcept;

// One transport frame: a view of bytes owned by whoever made the frame.
// One transport frame. Frames cross suspensions and may be sent more than
// once (outbox entries), so a frame owns its bytes through a shared,
// immutable buffer: copies are cheap and never dangle.
class RpcFrame {
 public:
  using Buffer = std::vector<std::uint8_t>;

  RpcFrame() : RpcFrame(FrameKind::Text, Buffer{}) {}
  RpcFrame(FrameKind kind, Buffer bytes)
      : kind_(kind), bytes_(std::make_shared<const Buffer>(std::move(bytes))) {}
  RpcFrame(FrameKind kind, std::shared_ptr<const Buffer> bytes)
      : kind_(kind), bytes_(bytes ? std::move(bytes) : std::make_shared<const Buffer>()) {}
  RpcFrame(FrameKind kind, std::span<const std::uint8_t> data) : RpcFrame(kind, Buffer(data.begin(), data.end())) {}
  // A Text frame holding a copy of `utf8`.
  static RpcFrame Text(std::string_view utf8);
  static RpcFrame Binary(Buffer bytes) { return RpcFrame(FrameKind::Binary, std::move(bytes)); }

  FrameKind Kind() const noexcept { return kind_; }
  std::span<const std::uint8_t> Data() const noexcept { return *bytes_; }
  const std::shared_ptr<const Buffer>& Bytes() const noexcept { return bytes_; }
  std::string_view AsText() const noexcept;

  // Equal when both share the same buffer; contents are not compared.
  friend bool operator==(const RpcFrame& a, const RpcFrame& b) noexcept {
    return a.kind_ == b.kind_ && a.bytes_ == b.bytes_;
  }

  std::string ToString() const;

 private:
  FrameKind kind_;
  std::shared_ptr<const Buffer> bytes_;
};

inline std::ostream& operator<<(std::ostream& out, const RpcFrame& frame) { return out << frame.ToString(); }

}  // namespace dravin
