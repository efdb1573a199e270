#pragma once
// One live JSON-RPC conversation over one transport: a receive loop that
// reads frames, delivers responses to the requests waiting for them and
// queues everything else, and a dispatch loop that hands the queued
// messages to a router one at a time and sends the replies.
//
// The decisions are plain code (ClassifyFrame, WriteReply, ResponseResult,
// ReadTypedResult, ViolationCount, PendingRequests); RpcSessionCore holds
// the loops around them, and RpcSession<T> binds a router and its handler
// context to a core.
//
// The coroutines of a session hold its core by shared ownership, so the
// session object may go before a loop or a request has wound down; the
// handler context must outlive RunAsync.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "dravin/core/async_event.hpp"
#include "dravin/core/async_queue.hpp"
#include "dravin/core/error_code.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/core/time_provider.hpp"
#include "dravin/rpc/json_type_info.hpp"
#include "dravin/rpc/rpc_message.hpp"
#include "dravin/rpc/rpc_router.hpp"
#include "dravin/rpc/rpc_session_options.hpp"
#include "dravin/rpc/rpc_transport.hpp"

namespace dravin {

// The close reason when a peer breaks the method table too often.
inline constexpr std::string_view kProtocolViolationsReason = "protocol violations";
// Appended to the method name of a request that got no answer.
inline constexpr std::string_view kTimedOutSuffix = " timed out or the session closed";
inline constexpr std::string_view kEmptyResult = "empty result";
inline constexpr std::string_view kResultNotParsed = "result could not be parsed";
inline constexpr std::string_view kSessionRunsOnce = "an RPC session runs only once";
inline constexpr std::size_t kNoParseMemoryLimit = static_cast<std::size_t>(-1);

// --- decisions ---------------------------------------------------------------

// What the receive loop does with one inbound frame.
struct InboundFrame {
  enum class Action {
    // Unreadable text, a batch, JSON null: dropped without a reply and
    // without counting as a violation.
    Discard,
    // Channel data for the owner's handler.
    Binary,
    // An answer to one of our requests.
    Response,
    // A request, a notification or anything else with no id to match.
    Dispatch,
  };
  Action What = Action::Discard;
  std::optional<RpcMessage> Message;
};

// A text frame is parsed within `parseMemoryLimit` bytes of memory; one
// that needs more is discarded like unreadable text.
InboundFrame ClassifyFrame(const RpcFrame& frame, std::size_t parseMemoryLimit = kNoParseMemoryLimit);

// One message from UTF-8 JSON, or none when it does not read as one (or
// needs more than `memoryLimit` bytes to parse).
std::optional<RpcMessage> ParseMessage(std::string_view utf8, std::size_t memoryLimit = kNoParseMemoryLimit);

// The text frame of a reply. A reply the writer refuses (a number that is
// not finite, say) becomes "internal error" under the same id: one bad
// reply must not end the session.
RpcFrame WriteReply(const RpcMessage& reply);

// The outcome a response gives its request: the peer's error, or the result
// value (none when the response carries none).
Result<std::optional<boost::json::value>> ResponseResult(const RpcMessage& response);

// The failure of a request that got no answer in time or whose session ended.
DravinError RequestTimedOut(std::string_view method);

// What a request returns: the outcome of its response, or the time-out
// failure when none came.
Result<std::optional<boost::json::value>> RequestOutcome(std::string_view method,
                                                         const std::optional<RpcMessage>& response);

// A typed result read from a raw one: failures pass through; no value or
// JSON null is "empty result", a value of the wrong shape "result could not
// be parsed".
template <class R>
Result<R> ReadTypedResult(Result<std::optional<boost::json::value>> raw, const JsonTypeInfo<R>& info) {
  if (raw.Error) return Result<R>::Fail(std::move(*raw.Error));
  if (!raw.Value || raw.Value->is_null()) return Result<R>::Fail(ErrorCode::Internal, std::string(kEmptyResult));
  try {
    return Result<R>::Ok(info.FromValue(*raw.Value));
  } catch (const JsonException&) {
    return Result<R>::Fail(ErrorCode::Internal, std::string(kResultNotParsed));
  }
}

// Violations over the whole life of a session; never reset.
class ViolationCount {
 public:
  explicit ViolationCount(std::int32_t tolerated) noexcept : tolerated_(tolerated) {}

  // Counts one; true when the count is now over the tolerated number.
  bool Record() noexcept { return ++count_ > static_cast<std::int64_t>(tolerated_); }
  std::int64_t Count() const noexcept { return count_; }

 private:
  std::int32_t tolerated_;
  std::int64_t count_ = 0;
};

// The one-shot completion of one request. Completing it never runs the
// waiter: the waiter resumes on its own executor.
class PendingReply {
 public:
  // The first call wins; none means "no answer will come".
  void Complete(std::optional<RpcMessage> response);
  bool IsCompleted() const;
  // OperationCanceledException when the token stops first.
  boost::asio::awaitable<void> WaitAsync(StopToken token);
  std::optional<RpcMessage> TakeResponse();

 private:
  mutable std::mutex mutex_;
  bool completed_ = false;
  std::optional<RpcMessage> response_;
  AsyncEvent done_;
};

// The requests of a session that wait for an answer, by id.
class PendingRequests {
 public:
  // 1 for the first request of a session, then 2, 3, ...; never repeats.
  std::int64_t NextId() noexcept { return nextId_.fetch_add(1, std::memory_order_relaxed) + 1; }

  std::shared_ptr<PendingReply> Register(std::int64_t id);
  // Completes and removes the entry of the response's id; false when no
  // request waits under it (never sent, answered, timed out).
  bool Complete(RpcMessage response);
  // Completes every entry with no answer and removes them.
  void CancelAll();
  void Remove(std::int64_t id);
  std::size_t Count() const;

 private:
  std::atomic<std::int64_t> nextId_{0};
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<PendingReply>> entries_;
};

// --- the loops -----------------------------------------------------------------

class RpcSessionCore {
 public:
  // Runs one inbound message through the router.
  using Dispatcher = std::function<boost::asio::awaitable<RpcDispatch>(RpcMessage message, StopToken stop)>;
  // Receives the bytes of one inbound binary frame; they stay valid until it
  // completes.
  using BinaryFrameHandler =
      std::function<boost::asio::awaitable<void>(std::span<const std::uint8_t> bytes, StopToken stop)>;

  // `checks` tests outbound methods; `time` must outlive every request.
  RpcSessionCore(std::shared_ptr<IRpcTransport> transport, std::shared_ptr<const RpcRouterChecks> checks,
                 Dispatcher dispatch, TimeProvider& time, RpcSessionOptions options);
  RpcSessionCore(const RpcSessionCore&) = delete;
  RpcSessionCore& operator=(const RpcSessionCore&) = delete;

  IRpcTransport& Transport() const noexcept { return *transport_; }
  const RpcSessionOptions& Options() const noexcept { return options_; }

  // InvalidOperationException once the session runs.
  void SetBinaryFrameHandler(BinaryFrameHandler handler);

  // Stops the loops (the own cancellation) without waiting for them.
  void RequestStop() noexcept { own_.RequestStop(); }

  static boost::asio::awaitable<void> RunAsync(std::shared_ptr<RpcSessionCore> self, StopToken stop);
  static boost::asio::awaitable<void> SendAsync(std::shared_ptr<RpcSessionCore> self, RpcMessage message,
                                                StopToken stop);
  static boost::asio::awaitable<Result<std::optional<boost::json::value>>> RequestAsync(
      std::shared_ptr<RpcSessionCore> self, std::string method, std::optional<boost::json::value> params,
      StopToken stop, std::optional<std::chrono::nanoseconds> timeout);
  static boost::asio::awaitable<void> DisposeAsync(std::shared_ptr<RpcSessionCore> self);

  template <class R>
  static boost::asio::awaitable<Result<R>> TypedRequestAsync(std::shared_ptr<RpcSessionCore> self,
                                                             std::string method, boost::json::value params,
                                                             JsonTypeInfo<R> resultInfo, StopToken stop,
                                                             std::optional<std::chrono::nanoseconds> timeout) {
    Result<std::optional<boost::json::value>> raw =
        co_await RequestAsync(std::move(self), std::move(method), std::move(params), std::move(stop), timeout);
    co_return ReadTypedResult(std::move(raw), resultInfo);
  }

 private:
  static boost::asio::awaitable<void> ReceiveLoopAsync(std::shared_ptr<RpcSessionCore> self, StopToken stop);
  static boost::asio::awaitable<void> DispatchLoopAsync(std::shared_ptr<RpcSessionCore> self, StopToken stop,
                                                        StopSource session);
  static boost::asio::awaitable<void> DispatchMessagesAsync(std::shared_ptr<RpcSessionCore> self, StopToken stop,
                                                            StopSource session);
  // Waits for the answer until it comes, the time runs out or `stop` fires
  // (OperationCanceledException).
  static boost::asio::awaitable<void> AwaitReplyAsync(std::shared_ptr<RpcSessionCore> self,
                                                      std::shared_ptr<PendingReply> reply, StopToken stop,
                                                      std::optional<std::chrono::nanoseconds> timeout);
  bool Closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  std::shared_ptr<IRpcTransport> transport_;
  std::shared_ptr<const RpcRouterChecks> checks_;
  Dispatcher dispatch_;
  TimeProvider& time_;
  RpcSessionOptions options_;

  PendingRequests pending_;
  AsyncQueue<RpcMessage> inbound_;
  const std::size_t parseMemoryLimit_;
  StopSource own_;
  BinaryFrameHandler onBinaryFrame_;
  std::atomic<bool> started_{false};
  // Touched by the dispatch loop only.
  ViolationCount violations_;
  // Written by the dispatch loop, read by the receive loop.
  std::atomic<bool> closed_{false};
  // The dispatch loop's own failure, read by RunAsync after the loop ended.
  std::exception_ptr dispatchFailure_;
};

// --- the session -----------------------------------------------------------------

template <class T>
class RpcSession {
 public:
  using Router = RpcRouter<T, StopToken>;
  using BinaryFrameHandler = RpcSessionCore::BinaryFrameHandler;

  // Nothing is read or sent until RunAsync. The router may serve other
  // sessions; `context` and `time` must outlive RunAsync and every request.
  RpcSession(std::shared_ptr<IRpcTransport> transport, std::shared_ptr<const Router> router, T& context,
             TimeProvider& time, std::optional<RpcSessionOptions> options = std::nullopt)
      : core_(std::make_shared<RpcSessionCore>(
            std::move(transport), router,
            [router, context = &context](RpcMessage message, StopToken stop) {
              return router->DispatchCheckedAsync(*context, std::move(message), std::move(stop));
            },
            time, options.value_or(RpcSessionOptions{}))) {}

  // Stops the loops; their ends are the owner's to await through RunAsync.
  ~RpcSession() { core_->RequestStop(); }
  RpcSession(const RpcSession&) = delete;
  RpcSession& operator=(const RpcSession&) = delete;

  // For owners that send binary frames themselves.
  IRpcTransport& Transport() const noexcept { return core_->Transport(); }

  // The handler of inbound binary frames (without one they are dropped).
  // Set it before RunAsync; the receive loop waits for it on every frame.
  void OnBinaryFrame(BinaryFrameHandler handler) { core_->SetBinaryFrameHandler(std::move(handler)); }

  // Runs the receive and the dispatch loop until the transport or the
  // session closes, `stop` fires or something fails; called once. Completes
  // normally on a close or a stop seen between frames; rethrows a failed
  // receive (a stop that interrupts it included) and the dispatch loop's
  // own failure.
  boost::asio::awaitable<void> RunAsync(StopToken stop = {}) { return RpcSessionCore::RunAsync(core_, std::move(stop)); }

  // Sends a reply, a notification or a request as one text frame. Requests
  // and notifications are checked against the method table first
  // (InvalidOperationException, nothing sent).
  boost::asio::awaitable<void> SendAsync(RpcMessage message, StopToken stop = {}) {
    return RpcSessionCore::SendAsync(core_, std::move(message), std::move(stop));
  }

  // Sends a request and waits for its answer: the result value (none when
  // the answer has none), the peer's error, or "dravin_timeout" when no
  // answer came in `timeout` (the options' time-out by default) or the
  // session ended, or when the transport gave up on the request's send
  // (TimeoutException: the peer took no bytes). A stop of `stop` propagates
  // as OperationCanceledException; other send failures propagate as they are.
  boost::asio::awaitable<Result<std::optional<boost::json::value>>> RequestAsync(
      std::string method, std::optional<boost::json::value> params = std::nullopt, StopToken stop = {},
      std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    return RpcSessionCore::RequestAsync(core_, std::move(method), std::move(params), std::move(stop), timeout);
  }

  // The same with typed parameters and result.
  template <class P, class R>
  boost::asio::awaitable<Result<R>> RequestAsync(std::string method, const P& params,
                                                 const JsonTypeInfo<P>& paramsInfo, const JsonTypeInfo<R>& resultInfo,
                                                 StopToken stop = {},
                                                 std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    return RpcSessionCore::TypedRequestAsync<R>(core_, std::move(method), paramsInfo.ToValue(params), resultInfo,
                                                std::move(stop), timeout);
  }

  // Stops the session and disposes the transport (no close reason is sent);
  // does not wait for RunAsync.
  boost::asio::awaitable<void> DisposeAsync() { return RpcSessionCore::DisposeAsync(core_); }

  const RpcSessionOptions& Options() const noexcept { return core_->Options(); }

 private:
  std::shared_ptr<RpcSessionCore> core_;
};

}  // namespace dravin
