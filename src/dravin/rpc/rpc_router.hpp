#pragma once
// The routes of one side of one plane, and the method-table checks on
// everything that passes through them. Dispatch decisions are plain code
// (CheckInbound, Resolve, Complete); DispatchCheckedAsync only adds the await
// of the handler between them, so the session around it does all the I/O.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "dravin/core/error_code.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/rpc/json_type_info.hpp"
#include "dravin/rpc/method_table.hpp"
#include "dravin/rpc/rpc_message.hpp"

namespace dravin {

inline constexpr std::string_view kParamsNotParsed = "params could not be parsed";
inline constexpr std::string_view kInternalErrorText = "internal error";
inline constexpr std::string_view kUnknownMethodPrefix = "unknown method ";
// The most of a peer's method name that a refusal echoes: the writer
// escapes every non-ASCII character in six bytes, so a long name would come
// back several times larger than it went in.
inline constexpr std::size_t kEchoedMethodBytes = 256;

// `name` cut to kEchoedMethodBytes, never inside a UTF-8 sequence.
std::string_view EchoedMethodName(std::string_view name) noexcept;

// The outcome of dispatching one inbound message.
struct RpcDispatch {
  // None for a message without an id.
  std::optional<RpcMessage> Reply;
  // The message failed the method-table check.
  bool Violation = false;
  // For a violation: the message's method (empty text when it had none; cut
  // as refusals echo it), and the check's text.
  std::optional<std::string> Method;
  std::optional<std::string> Reason;
};

struct InboundCheck {
  bool Failed = false;
  std::optional<std::string> Method;
  std::optional<std::string> Reason;
};

// A failure that means "stopped": ours, or Asio's aborted operation.
bool IsCancellation(const std::exception_ptr& failure) noexcept;

// What a router asks of a stop token: whether its stop has fired. Both the
// standard spelling and dravin::StopToken's are accepted.
template <class S>
concept StopTokenLike = std::copy_constructible<S> && (requires(const S& stop) {
  { stop.stop_requested() } -> std::convertible_to<bool>;
} || requires(const S& stop) {
  { stop.StopRequested() } -> std::convertible_to<bool>;
});

template <StopTokenLike S>
bool StopWasRequested(const S& stop) noexcept {
  if constexpr (requires { stop.StopRequested(); }) {
    return stop.StopRequested();
  } else {
    return stop.stop_requested();
  }
}

// The table checks and their texts; independent of the handler context.
class RpcRouterChecks {
 public:
  RpcRouterChecks(RpcSide localSide, MethodTable table, std::optional<std::string> role)
      : localSide_(localSide), table_(std::move(table)), role_(std::move(role)) {}

  RpcSide LocalSide() const noexcept { return localSide_; }
  RpcPlane Plane() const noexcept { return RpcSides::PlaneOf(localSide_); }
  const MethodTable& Table() const noexcept { return table_; }
  const std::optional<std::string>& Role() const noexcept { return role_; }

  // Throws InvalidOperationException when the local side may not send it.
  void CheckOutbound(std::string_view name, MethodKind kind,
                     const std::optional<std::string_view>& peerRole = std::nullopt) const;
  // Throws InvalidOperationException when the local side may not handle it.
  void CheckHandler(std::string_view name, MethodKind kind) const;

 protected:
  // checkRole: whether a peer-role lookup is set; peerRole: what it returned.
  InboundCheck CheckInboundMessage(const RpcMessage& message, bool checkRole,
                                   const std::optional<std::string>& peerRole) const;

 private:
  RpcSide localSide_;
  MethodTable table_;
  std::optional<std::string> role_;
};

template <class T, StopTokenLike Stop = std::stop_token>
class RpcRouter : public RpcRouterChecks {
 public:
  using Route = std::function<boost::asio::awaitable<Result<boost::json::value>>(
      T& context, std::optional<boost::json::value> params, Stop stop)>;
  using PeerRoleLookup = std::function<std::optional<std::string>(const T& context)>;
  using ErrorHook = std::function<void(T& context, std::exception_ptr failure)>;

  RpcRouter(RpcSide localSide, MethodTable table, std::optional<std::string> role = std::nullopt,
            PeerRoleLookup peerRole = nullptr, ErrorHook errorHook = nullptr)
      : RpcRouterChecks(localSide, std::move(table), std::move(role)),
        peerRole_(std::move(peerRole)),
        errorHook_(std::move(errorHook)) {}

  // Declares a request handler: (T&, P, Stop) -> awaitable<Result<R>>. A
  // second registration of a name replaces the first.
  template <class P, class R, class Handler>
  RpcRouter& On(std::string_view name, JsonTypeInfo<P> params, JsonTypeInfo<R> result, Handler handler) {
    CheckHandler(name, MethodKind::Request);
    auto shared = std::make_shared<Handler>(std::move(handler));
    routes_[std::string(name)] = [shared, params, result](T& context, std::optional<boost::json::value> raw,
                                                          Stop stop) {
      return RunRequest<P, R>(shared, params, result, context, std::move(raw), std::move(stop));
    };
    return *this;
  }

  // Declares a notification handler: (T&, P, Stop) -> awaitable<void>.
  template <class P, class Handler>
  RpcRouter& OnNotify(std::string_view name, JsonTypeInfo<P> params, Handler handler) {
    CheckHandler(name, MethodKind::Notification);
    auto shared = std::make_shared<Handler>(std::move(handler));
    routes_[std::string(name)] = [shared, params](T& context, std::optional<boost::json::value> raw, Stop stop) {
      return RunNotification<P>(shared, params, context, std::move(raw), std::move(stop));
    };
    return *this;
  }

  InboundCheck CheckInbound(const T& context, const RpcMessage& message) const {
    std::optional<std::string> peerRole;
    if (peerRole_) peerRole = peerRole_(context);
    return CheckInboundMessage(message, static_cast<bool>(peerRole_), peerRole);
  }

  // The outcome when no handler runs (violation, unknown method), or the
  // route to await. `message` must not be a response.
  std::variant<RpcDispatch, const Route*> Resolve(const T& context, const RpcMessage& message) const {
    InboundCheck check = CheckInbound(context, message);
    if (check.Failed) {
      RpcDispatch outcome;
      if (message.Id) {
        outcome.Reply = RpcMessage::Failure(message.Id, DravinError(ErrorCode::ProtocolViolation, *check.Reason));
      }
      outcome.Violation = true;
      outcome.Method = std::move(check.Method);
      outcome.Reason = std::move(check.Reason);
      return outcome;
    }
    const auto it = routes_.find(message.Method.value_or(std::string()));
    if (it == routes_.end()) {
      RpcDispatch outcome;
      if (message.Id) {
        outcome.Reply = RpcMessage::Failure(
            message.Id,
            DravinError(ErrorCode::Unsupported,
                        std::string(kUnknownMethodPrefix) +
                            std::string(EchoedMethodName(message.Method.value_or(std::string())))));
      }
      return outcome;
    }
    return &it->second;
  }

  // The outcome after the route finished with `result`.
  static RpcDispatch Complete(const RpcMessage& message, Result<boost::json::value> result) {
    RpcDispatch outcome;
    if (!message.Id) return outcome;
    if (result.Error) {
      outcome.Reply = RpcMessage::Failure(message.Id, *result.Error);
    } else {
      outcome.Reply = RpcMessage::Success(message.Id, std::move(result.Value));
    }
    return outcome;
  }

  // Checks, routes and runs one inbound message. Only a cancellation while
  // `stop` has fired propagates; any other failure of the handler (an
  // aborted operation of its own included) is answered "internal error".
  boost::asio::awaitable<RpcDispatch> DispatchCheckedAsync(T& context, RpcMessage message, Stop stop) const {
    auto resolved = Resolve(context, message);
    if (auto* outcome = std::get_if<RpcDispatch>(&resolved)) co_return std::move(*outcome);
    const Route& route = *std::get<const Route*>(resolved);

    Result<boost::json::value> result;
    std::exception_ptr failure;
    try {
      result = co_await route(context, std::move(message.Params), stop);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (StopWasRequested(stop) && IsCancellation(failure)) std::rethrow_exception(failure);
      if (errorHook_) errorHook_(context, failure);
      result = Result<boost::json::value>::Fail(ErrorCode::Internal, std::string(kInternalErrorText));
    }
    co_return Complete(message, std::move(result));
  }

 private:
  // Absent or null params read as "{}", so every member takes its default.
  template <class P>
  static std::optional<P> ReadParams(const JsonTypeInfo<P>& info, const std::optional<boost::json::value>& raw) {
    try {
      if (!raw || raw->is_null()) return info.Read("{}");
      return info.FromValue(*raw);
    } catch (const JsonException&) {
      return std::nullopt;
    }
  }

  static Result<boost::json::value> InvalidParams() {
    return Result<boost::json::value>::Fail(ErrorCode::InvalidParams, std::string(kParamsNotParsed));
  }

  // Coroutines take everything by value: the route outlives no call.
  template <class P, class R, class Handler>
  static boost::asio::awaitable<Result<boost::json::value>> RunRequest(std::shared_ptr<Handler> handler,
                                                                       JsonTypeInfo<P> paramsInfo,
                                                                       JsonTypeInfo<R> resultInfo, T& context,
                                                                       std::optional<boost::json::value> raw,
                                                                       Stop stop) {
    std::optional<P> params = ReadParams(paramsInfo, raw);
    if (!params) co_return InvalidParams();
    Result<R> result = co_await (*handler)(context, std::move(*params), std::move(stop));
    if (result.Error) co_return Result<boost::json::value>::Fail(std::move(*result.Error));
    co_return Result<boost::json::value>::Ok(resultInfo.ToValue(result.Value));
  }

  template <class P, class Handler>
  static boost::asio::awaitable<Result<boost::json::value>> RunNotification(std::shared_ptr<Handler> handler,
                                                                            JsonTypeInfo<P> paramsInfo, T& context,
                                                                            std::optional<boost::json::value> raw,
                                                                            Stop stop) {
    std::optional<P> params = ReadParams(paramsInfo, raw);
    if (!params) co_return InvalidParams();
    co_await (*handler)(context, std::move(*params), std::move(stop));
    co_return Result<boost::json::value>::Ok(boost::json::value());
  }

  PeerRoleLookup peerRole_;
  ErrorHook errorHook_;
  std::map<std::string, Route, std::less<>> routes_;
};

}  // namespace dravin
