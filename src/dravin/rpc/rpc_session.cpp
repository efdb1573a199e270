/*
 * Drives both directions of a JSON-RPC session as coroutines. Inbound frames are classified by the
 * receive loop: a response completes the PendingReply that RequestAsync registered under its id, a
 * binary frame goes to its handler, and other readable messages pass through the bounded queue to
 * the dispatch loop, which sends any reply. RunAsync starts both loops under one linked stop token
 * and, once receiving ends, winds down the queue, the waiting requests and the dispatch loop in
 * that order. Outbound requests share the pending map with the receive loop, so PendingReply and
 * PendingRequests guard their state with mutexes.
 */
#include "dravin/rpc/rpc_session.hpp"

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "dravin/core/json/json_reader.hpp"
#include "dravin/core/task_handle.hpp"

namespace dravin {

using boost::asio::awaitable;

// --- decisions ---------------------------------------------------------------

std::optional<RpcMessage> ParseMessage(std::string_view utf8, std::size_t memoryLimit) {
  try {
    return RpcMessage::FromValue(json::Parse(utf8, memoryLimit));
  } catch (const JsonException&) {
    // Only JsonException means "not a message"; any other exception passes through ClassifyFrame
    // and ends the receive loop.
    return std::nullopt;
  }
}

RpcFrame WriteReply(const RpcMessage& reply) {
  try {
    return RpcFrame::Text(reply.ToJson());
  } catch (const std::exception&) {
    // The substitute carries just the id and a fixed text, so the value that could not be written
    // is left out. It is built outside the try: a throw from here reaches the caller.
    return RpcFrame::Text(
        RpcMessage::Failure(reply.Id, DravinError(ErrorCode::Internal, std::string(kInternalErrorText))).ToJson());
  }
}

InboundFrame ClassifyFrame(const RpcFrame& frame, std::size_t parseMemoryLimit) {
  // What starts as Discard, so the early returns for an unknown frame kind and for unreadable text
  // need not set it.
  InboundFrame inbound;
  switch (frame.Kind()) {
    case FrameKind::Binary:
      inbound.What = InboundFrame::Action::Binary;
      return inbound;
    case FrameKind::Text:
      break;
    default:
      return inbound;
  }
  inbound.Message = ParseMessage(frame.AsText(), parseMemoryLimit);
  if (!inbound.Message) return inbound;
  inbound.What = inbound.Message->IsResponse() ? InboundFrame::Action::Response : InboundFrame::Action::Dispatch;
  return inbound;
}

Result<std::optional<boost::json::value>> ResponseResult(const RpcMessage& response) {
  using Raw = Result<std::optional<boost::json::value>>;
  // The error is tested first: a response that carries both an error and a result counts as
  // failed.
  if (response.Error) return Raw::Fail(response.Error->ToDravinError());
  return Raw::Ok(response.Result);
}

DravinError RequestTimedOut(std::string_view method) {
  return DravinError(ErrorCode::Timeout, std::string(method) + std::string(kTimedOutSuffix));
}

Result<std::optional<boost::json::value>> RequestOutcome(std::string_view method,
                                                         const std::optional<RpcMessage>& response) {
  // A time-out and a closed session both arrive here as an absent response and give the same
  // failure; for method "a.b" its text is "a.b timed out or the session closed".
  if (!response) return Result<std::optional<boost::json::value>>::Fail(RequestTimedOut(method));
  return ResponseResult(*response);
}

void PendingReply::Complete(std::optional<RpcMessage> response) {
  {
    std::lock_guard lock(mutex_);
    // A late response and CancelAll may both try to complete the same reply; the second is
    // dropped, so response_ never changes once the waiter may read it.
    if (completed_) return;
    completed_ = true;
    response_ = std::move(response);
  }
  // Set() posts the waiter's resumption: the completing loop goes on at once.
  done_.Set();
}

bool PendingReply::IsCompleted() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

awaitable<void> PendingReply::WaitAsync(StopToken token) { return done_.WaitAsync(std::move(token)); }

std::optional<RpcMessage> PendingReply::TakeResponse() {
  std::lock_guard lock(mutex_);
  // Take the response once: a moved-from optional still reports a value, so a second call would
  // return a moved-from message instead of none.
  return std::move(response_);
}

std::shared_ptr<PendingReply> PendingRequests::Register(std::int64_t id) {
  auto reply = std::make_shared<PendingReply>();
  std::lock_guard lock(mutex_);
  // An entry already under this id would be replaced and its waiter left without an answer;
  // callers therefore use a fresh id from NextId.
  entries_[id] = reply;
  return reply;
}

bool PendingRequests::Complete(RpcMessage response) {
  if (!response.Id) return false;
  std::shared_ptr<PendingReply> reply;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(*response.Id);
    if (it == entries_.end()) return false;
    // The entry leaves the map under the lock, but the reply is completed after it is released, so
    // the map's mutex and the reply's are never held together. A second response with the same id
    // finds nothing and returns false.
    reply = std::move(it->second);
    entries_.erase(it);
  }
  reply->Complete(std::move(response));
  return true;
}

void PendingRequests::CancelAll() {
  std::map<std::int64_t, std::shared_ptr<PendingReply>> cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled.swap(entries_);
  }
  for (auto& [id, reply] : cancelled) reply->Complete(std::nullopt);
}

void PendingRequests::Remove(std::int64_t id) {
  std::lock_guard lock(mutex_);
  // Erasing an absent id does nothing, so Unregister may run after Complete or CancelAll has
  // already taken the entry out.
  entries_.erase(id);
}

std::size_t PendingRequests::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// --- the loops -----------------------------------------------------------------

namespace {

// Takes a request out of the pending map however its wait ends.
class Unregister {
 public:
  // Holds a plain reference: the owner of the map must outlive this object. In RequestAsync the
  // self parameter ensures that, as a coroutine's locals are destroyed before its parameters.
  Unregister(PendingRequests& pending, std::int64_t id) noexcept : pending_(pending), id_(id) {}
  Unregister(const Unregister&) = delete;
  Unregister& operator=(const Unregister&) = delete;
  ~Unregister() { pending_.Remove(id_); }

 private:
  PendingRequests& pending_;
  std::int64_t id_;
};

// True for a cancellation or for a NodeException of the Timeout kind. An exception_ptr cannot be
// inspected directly, so it is rethrown to find its type.
bool EndsLikeNoAnswer(const std::exception_ptr& failure) noexcept {
  if (IsCancellation(failure)) return true;
  try {
    std::rethrow_exception(failure);
  } catch (const NodeException& e) {
    return IsKind(e.Kind(), ErrorKind::Timeout);
  } catch (...) {
    return false;
  }
}

std::size_t QueueCapacity(const RpcSessionOptions& options) {
  // Tested before the cast: -1 would otherwise turn into a huge unsigned capacity.
  if (options.InboundCapacity < 1) {
    throw ArgumentOutOfRangeException("the inbound capacity of an RPC session must be positive, got " +
                                      std::to_string(options.InboundCapacity));
  }
  return static_cast<std::size_t>(options.InboundCapacity);
}

std::size_t PositiveBytes(std::int64_t bytes, std::string_view what) {
  if (bytes < 1) {
    throw ArgumentOutOfRangeException(std::string(what) + " of an RPC session must be positive, got " +
                                      std::to_string(bytes));
  }
  return static_cast<std::size_t>(bytes);
}

}  // namespace

RpcSessionCore::RpcSessionCore(std::shared_ptr<IRpcTransport> transport, std::shared_ptr<const RpcRouterChecks> checks,
                               Dispatcher dispatch, TimeProvider& time, RpcSessionOptions options)
    : transport_(std::move(transport)),
      checks_(std::move(checks)),
      dispatch_(std::move(dispatch)),
      time_(time),
      options_(options),
      inbound_(QueueCapacity(options), PositiveBytes(options.InboundBytes, "the inbound byte budget")),
      parseMemoryLimit_(PositiveBytes(options.ParseMemoryBytes, "the parse memory budget")),
      violations_(options.MaxProtocolViolations) {
  // The members are tested because the parameters have been moved from. Option errors come first,
  // since the initialisers run before this body.
  if (!transport_) throw ArgumentException("an RPC session needs a transport");
  if (!checks_ || !dispatch_) throw ArgumentException("an RPC session needs a router");
}

void RpcSessionCore::SetBinaryFrameHandler(BinaryFrameHandler handler) {
  // The receive loop reads onBinaryFrame_ without a lock, so it must not change once the session
  // runs.
  if (started_.load()) throw InvalidOperationException("the binary frame handler is set before the session runs");
  onBinaryFrame_ = std::move(handler);
}

awaitable<void> RpcSessionCore::RunAsync(std::shared_ptr<RpcSessionCore> self, StopToken stop) {
  // The exchange lets exactly one caller through, and the flag is never cleared: a second run
  // throws even after the first has ended.
  if (self->started_.exchange(true)) throw InvalidOperationException(std::string(kSessionRunsOnce));
  StopSource combined = StopSource::Linked({stop, self->own_.Token()});
  const StopToken token = combined.Token();

  TaskHandle<void> dispatch =
      Spawn(co_await boost::asio::this_coro::executor, DispatchLoopAsync(self, token, combined));

  std::exception_ptr receiveFailure;
  // The failure is kept for later because C++ forbids co_await inside a catch handler, and the
  // dispatch loop must be awaited before anything is rethrown.
  try {
    co_await ReceiveLoopAsync(self, token);
  } catch (...) {
    receiveFailure = std::current_exception();
  }

  self->inbound_.Complete();
  // No receive loop is left to deliver answers, so waiting requests end now instead of at their
  // time-outs.
  self->pending_.CancelAll();
  combined.RequestStop();
  // The loop keeps its failure to itself (see DispatchLoopAsync).
  co_await dispatch.WaitAsync();

  // A failed dispatch loop stopped the session, which interrupted the
  // receive: its own failure is the one that tells what happened.
  if (self->dispatchFailure_) std::rethrow_exception(self->dispatchFailure_);
  if (receiveFailure) std::rethrow_exception(receiveFailure);
}

awaitable<void> RpcSessionCore::ReceiveLoopAsync(std::shared_ptr<RpcSessionCore> self, StopToken stop) {
  std::exception_ptr failure;
  try {
    // A stop seen here ends the loop normally; one that interrupts an await below arrives as an
    // exception.
    while (!stop.StopRequested()) {
      std::optional<RpcFrame> frame = co_await self->transport_->ReceiveAsync(stop);
      // After a close for violations, whatever still arrives is dropped.
      if (!frame || self->Closed()) break;

      InboundFrame inbound = ClassifyFrame(*frame, self->parseMemoryLimit_);
      switch (inbound.What) {
        case InboundFrame::Action::Discard:
          break;
        case InboundFrame::Action::Binary:
          // The bytes belong to the local frame, and awaiting the handler here keeps them valid. A
          // slow handler also delays the responses behind it.
          if (self->onBinaryFrame_) co_await self->onBinaryFrame_(frame->Data(), stop);
          break;
        // Responses bypass the queue: a message handler that awaits a request of its own holds up
        // the dispatch loop, and its answer would be stuck behind it.
        case InboundFrame::Action::Response:
          // Not pending: never sent, already answered or timed out.
          self->pending_.Complete(std::move(*inbound.Message));
          break;
        case InboundFrame::Action::Dispatch:
          // Waits while the queue is full, by count or by bytes: the
          // session stops reading, and the transport's own flow control
          // pushes back on the peer.
          co_await self->inbound_.PushAsync(std::move(*inbound.Message), frame->Data().size(), stop);
          break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Closing for violations stops the session to free a receive loop that
  // waits for a frame or for room in the queue: that is its normal end.
  if (failure && !(self->Closed() && IsCancellation(failure))) std::rethrow_exception(failure);
}

awaitable<void> RpcSessionCore::DispatchLoopAsync(std::shared_ptr<RpcSessionCore> self, StopToken stop,
                                                  StopSource session) {
  std::exception_ptr failure;
  try {
    co_await DispatchMessagesAsync(self, stop, session);
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancellation is a normal end only if the session was told to stop; otherwise it counts as a
  // failure like any other.
  if (!failure || (stop.StopRequested() && IsCancellation(failure))) co_return;
  // Needs no lock, as RunAsync reads it only after awaiting this loop.
  self->dispatchFailure_ = failure;
  // Nobody takes messages any more: without the stop, the receive loop
  // would read on until the queue is full and then wait for ever.
  session.RequestStop();
}

awaitable<void> RpcSessionCore::DispatchMessagesAsync(std::shared_ptr<RpcSessionCore> self, StopToken stop,
                                                      StopSource session) {
  // The next message is popped only after the current one is handled and its reply sent, so
  // replies go out in the order of their messages.
  for (;;) {
    std::optional<RpcMessage> message = co_await self->inbound_.PopAsync(stop);
    if (!message) co_return;
    RpcDispatch outcome = co_await self->dispatch_(std::move(*message), stop);
    if (outcome.Reply) co_await self->transport_->SendAsync(WriteReply(*outcome.Reply), stop);
    // The reply has already gone out, so the peer gets it even for the violation that closes the
    // session. With 3 tolerated, the fourth violation makes Record return true; with 0, the first
    // does.
    if (outcome.Violation && self->violations_.Record()) {
      // Set before the close and the stop: the receive loop they interrupt must already see
      // Closed() to treat its cancellation as a normal end.
      self->closed_.store(true, std::memory_order_release);
      // An empty token is passed so that a stop of the session does not cut the close short.
      co_await self->transport_->CloseAsync(std::string(kProtocolViolationsReason), StopToken::None());
      session.RequestStop();
      co_return;
    }
  }
}

awaitable<void> RpcSessionCore::SendAsync(std::shared_ptr<RpcSessionCore> self, RpcMessage message, StopToken stop) {
  // A message without a method is a reply and skips the check. Otherwise the presence of an id
  // decides whether it is checked as a request or as a notification.
  if (message.Method) {
    self->checks_->CheckOutbound(*message.Method, message.Id ? MethodKind::Request : MethodKind::Notification);
  }
  // Unlike WriteReply, this has no substitute for a message that cannot be written: the failure
  // goes to the caller.
  co_await self->transport_->SendAsync(RpcFrame::Text(message.ToJson()), std::move(stop));
}

awaitable<void> RpcSessionCore::AwaitReplyAsync(std::shared_ptr<RpcSessionCore> self,
                                                std::shared_ptr<PendingReply> reply, StopToken stop,
                                                std::optional<std::chrono::nanoseconds> timeout) {
  // The time-out runs from the end of the send: a slow send does not eat
  // the peer's time to answer.
  StopSource deadline = StopSource::WithDeadline(co_await boost::asio::this_coro::executor, self->time_,
                                                 timeout.value_or(self->options_.RequestTimeout));
  StopSource wake = StopSource::Linked({stop, deadline.Token()});
  bool stopped = false;
  try {
    co_await reply->WaitAsync(wake.Token());
  } catch (const OperationCanceledException&) {
    stopped = true;
  }
  // Only the caller's stop is thrown. If just the deadline fired, this returns normally and
  // RequestAsync finds no response, which becomes the time-out failure. An answer that completes
  // the wait first leaves stopped false, so a stop arriving after it is ignored.
  if (stopped && stop.StopRequested()) ThrowOperationCanceled();
}

awaitable<Result<std::optional<boost::json::value>>> RpcSessionCore::RequestAsync(
    std::shared_ptr<RpcSessionCore> self, std::string method, std::optional<boost::json::value> params,
    StopToken stop, std::optional<std::chrono::nanoseconds> timeout) {
  const std::int64_t id = self->pending_.NextId();
  // Registered before the send, since the peer's answer may arrive before the send's await resumes
  // and would otherwise match no entry.
  const std::shared_ptr<PendingReply> reply = self->pending_.Register(id);
  const Unregister unregister(self->pending_, id);

  RpcMessage request;
  request.Id = id;
  // Copied, not moved: the name is needed again for the time-out text after the request has gone.
  request.Method = method;
  request.Params = std::move(params);

  std::exception_ptr sendFailure;
  try {
    co_await SendAsync(self, std::move(request), stop);
  } catch (...) {
    sendFailure = std::current_exception();
  }
  // A send that the caller did not stop, but that ended as stopped or that
  // the transport gave up on (its write time-out), ends like a request
  // without an answer; every other failure is the caller's.
  if (sendFailure && (stop.StopRequested() || !EndsLikeNoAnswer(sendFailure))) std::rethrow_exception(sendFailure);

  // A send that failed like a missing answer skips the wait, but the response is still looked up
  // below.
  if (!sendFailure) co_await AwaitReplyAsync(self, reply, stop, timeout);

  // An answer that came while the time ran out still counts.
  co_return RequestOutcome(method, reply->TakeResponse());
}

awaitable<void> RpcSessionCore::DisposeAsync(std::shared_ptr<RpcSessionCore> self) {
  // The stop reaches both loops through the token that RunAsync linked to own_. Waiting requests
  // are not ended here but by CancelAll as RunAsync winds down.
  self->own_.RequestStop();
  co_await self->transport_->DisposeAsync();
}

}  // namespace dravin
