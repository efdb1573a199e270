#pragma once
// The bridge from a StopToken to any pending Asio operation: a completion
// token that aborts the operation when the token stops.
//
//   std::size_t n = co_await socket.async_read_some(buffer, StopAware(token));
//   auto [ec, n] = co_await socket.async_read_some(buffer, boost::asio::as_tuple(StopAware(token)));
//
// A stop (before or during the operation) ends it with
// OperationCanceledException. Otherwise the first form returns the
// operation's values and throws boost::system::system_error on failure (map
// it with RethrowMapped or ThrowSocketError where the context is known); the
// second form returns the error code with the values.
//
// The abort is delivered through an Asio cancellation slot, emitted on the
// awaiting coroutine's executor. Asio I/O objects are not thread-safe, so
// run the coroutine on the executor (strand) that its I/O object uses; the
// operation then never sees the abort concurrently with its own steps.

#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "dravin/core/stop_token.hpp"

namespace dravin {

class StopAware {
 public:
  explicit StopAware(StopToken token) noexcept : token_(std::move(token)) {}
  const StopToken& Token() const noexcept { return token_; }

 private:
  StopToken token_;
};

namespace detail {

// Shared by the awaiting coroutine, the operation's completion and the stop
// callback; the mutex keeps the emit apart from the slot's clearing.
class CancelBridge : public std::enable_shared_from_this<CancelBridge> {
 public:
  explicit CancelBridge(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  boost::asio::cancellation_slot Slot() noexcept { return signal_.slot(); }

  // The operation has been started (its cancellation handler is in place).
  void Started() {
    std::lock_guard lock(mutex_);
    started_ = true;
    if (requested_ && !done_) EmitLocked();
  }

  // The operation completed; called before the coroutine resumes.
  void Finished() {
    std::lock_guard lock(mutex_);
    done_ = true;
    signal_.slot().clear();
  }

  // The token stopped; any thread. The emit itself runs on the coroutine's
  // executor.
  void Request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (!started_ || done_ || emitted_) return;
    boost::asio::post(executor_, [self = shared_from_this()] {
      std::lock_guard inner(self->mutex_);
      if (!self->done_) self->EmitLocked();
    });
  }

 private:
  void EmitLocked() {
    if (emitted_) return;
    emitted_ = true;
    signal_.emit(boost::asio::cancellation_type::all);
  }

  std::mutex mutex_;
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal signal_;
  bool started_ = false;
  bool requested_ = false;
  bool emitted_ = false;
  bool done_ = false;
};

// Wraps the coroutine's handler: marks the bridge finished, then resumes.
template <typename Handler>
class StopAwareCompletion {
 public:
  using executor_type = boost::asio::associated_executor_t<Handler>;
  using allocator_type = boost::asio::associated_allocator_t<Handler>;

  StopAwareCompletion(std::shared_ptr<CancelBridge> bridge, Handler handler)
      : bridge_(std::move(bridge)), handler_(std::move(handler)) {}

  executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler_); }
  allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler_); }

  template <typename... Args>
  void operator()(Args&&... args) {
    bridge_->Finished();
    bridge_.reset();
    std::move(handler_)(std::forward<Args>(args)...);
  }

 private:
  std::shared_ptr<CancelBridge> bridge_;
  Handler handler_;
};

template <typename... Ts>
struct StopAwareValue {
  using type = std::tuple<Ts...>;
};
template <>
struct StopAwareValue<> {
  using type = void;
};
template <typename T>
struct StopAwareValue<T> {
  using type = T;
};

// Starts the operation with the bridge's slot and awaits its outcome as a
// tuple (error code first).
template <typename Signature, typename Token, typename Initiation, typename... Args>
auto AwaitBridged(std::shared_ptr<CancelBridge> bridge, Token awaitToken, Initiation initiation, Args... args) {
  return boost::asio::async_initiate<Token, Signature>(
      [bridge, initiation = std::move(initiation)](auto handler, auto&&... innerArgs) mutable {
        using H = std::decay_t<decltype(handler)>;
        // This lambda lives in the awaiting coroutine's frame: once the
        // operation starts, it may complete on another thread and end that
        // coroutine, so nothing of the lambda is touched afterwards.
        const std::shared_ptr<CancelBridge> started = bridge;
        std::move(initiation)(
            boost::asio::bind_cancellation_slot(bridge->Slot(), StopAwareCompletion<H>(bridge, std::move(handler))),
            std::forward<decltype(innerArgs)>(innerArgs)...);
        started->Started();
      },
      awaitToken, std::move(args)...);
}

inline std::shared_ptr<CancelBridge> MakeBridge(const boost::asio::any_io_executor& executor, const StopToken& token,
                                               StopCallback& onStop) {
  auto bridge = std::make_shared<CancelBridge>(executor);
  onStop = StopCallback(token, [weak = std::weak_ptr<CancelBridge>(bridge)] {
    if (auto b = weak.lock()) b->Request();
  });
  return bridge;
}

// Form 1: values returned, failures thrown.
template <typename... Ts, typename Initiation, typename... Args>
boost::asio::awaitable<typename StopAwareValue<Ts...>::type> RunStopAware(Initiation initiation, StopToken token,
                                                                          Args... args) {
  token.ThrowIfStopRequested();
  StopCallback onStop;
  auto bridge = MakeBridge(co_await boost::asio::this_coro::executor, token, onStop);
  std::tuple<boost::system::error_code, Ts...> outcome =
      co_await AwaitBridged<void(boost::system::error_code, Ts...)>(
          std::move(bridge), boost::asio::as_tuple(boost::asio::use_awaitable), std::move(initiation),
          std::move(args)...);
  onStop.Reset();
  const boost::system::error_code ec = std::get<0>(outcome);
  if (ec == boost::asio::error::operation_aborted && token.StopRequested()) ThrowOperationCanceled();
  if (ec) throw boost::system::system_error(ec);
  if constexpr (sizeof...(Ts) == 1) {
    co_return std::move(std::get<1>(outcome));
  } else if constexpr (sizeof...(Ts) > 1) {
    co_return std::apply([](auto&&, auto&&... values) { return std::tuple<Ts...>(std::move(values)...); },
                         std::move(outcome));
  }
}

// Form 2 (under as_tuple): the error code comes back with the values; only
// the stop is thrown.
template <typename... Ts, typename Initiation, typename... Args>
boost::asio::awaitable<std::tuple<boost::system::error_code, Ts...>> RunStopAwareTuple(Initiation initiation,
                                                                                      StopToken token, Args... args) {
  token.ThrowIfStopRequested();
  StopCallback onStop;
  auto bridge = MakeBridge(co_await boost::asio::this_coro::executor, token, onStop);
  std::tuple<boost::system::error_code, Ts...> outcome =
      co_await AwaitBridged<void(std::tuple<boost::system::error_code, Ts...>)>(
          std::move(bridge), boost::asio::use_awaitable, std::move(initiation), std::move(args)...);
  onStop.Reset();
  if (std::get<0>(outcome) == boost::asio::error::operation_aborted && token.StopRequested()) {
    ThrowOperationCanceled();
  }
  co_return outcome;
}

}  // namespace detail
}  // namespace dravin

namespace boost::asio {

template <typename... Ts>
class async_result<dravin::StopAware, void(boost::system::error_code, Ts...)> {
 public:
  using return_type = awaitable<typename dravin::detail::StopAwareValue<Ts...>::type>;

  template <typename Initiation, typename... Args>
  static return_type initiate(Initiation&& initiation, dravin::StopAware token, Args&&... args) {
    return dravin::detail::RunStopAware<Ts...>(std::decay_t<Initiation>(std::forward<Initiation>(initiation)),
                                               token.Token(), std::decay_t<Args>(std::forward<Args>(args))...);
  }
};

template <typename... Ts>
class async_result<dravin::StopAware, void(std::tuple<boost::system::error_code, Ts...>)> {
 public:
  using return_type = awaitable<std::tuple<boost::system::error_code, Ts...>>;

  template <typename Initiation, typename... Args>
  static return_type initiate(Initiation&& initiation, dravin::StopAware token, Args&&... args) {
    return dravin::detail::RunStopAwareTuple<Ts...>(std::decay_t<Initiation>(std::forward<Initiation>(initiation)),
                                                    token.Token(), std::decay_t<Args>(std::forward<Args>(args))...);
  }
};

}  // namespace boost::asio
