#pragma once
// Cooperative cancellation: a stop source and its tokens.
//
// A StopSource is a shared handle: copies request the same stop. Tokens are
// cheap to copy and observe the stop; a default-constructed token never
// stops. A source can be linked to parent tokens (it stops when any parent
// stops) and can carry a deadline on a TimeProvider. Links and the deadline
// belong to the source: when the last copy of a source goes away they are
// undone, and its tokens can no longer stop.
//
// Which source fired is told by asking each token: in a wait on a linked
// token, `callerToken.StopRequested()` says the caller stopped, and a false
// there with `deadline.StopRequested()` says the time ran out.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace dravin {

class TimeProvider;

// Message of the OperationCanceledException raised when a wait or an
// operation ends because its token stopped.
inline constexpr std::string_view OperationCanceledMessage = "the operation was canceled";

// Throws OperationCanceledException with OperationCanceledMessage.
[[noreturn]] void ThrowOperationCanceled();

class StopToken {
 public:
  // A token that never stops.
  StopToken() = default;

  bool StopRequested() const noexcept { return token_.stop_requested(); }
  // False when no source can stop it any more (or never could).
  bool StopPossible() const noexcept { return token_.stop_possible(); }
  // OperationCanceledException when the stop was requested.
  void ThrowIfStopRequested() const {
    if (StopRequested()) ThrowOperationCanceled();
  }

  // A token that never stops, spelled out.
  static StopToken None() noexcept { return {}; }

  // The standard token underneath, for code that speaks std::stop_token.
  const std::stop_token& Native() const noexcept { return token_; }
  static StopToken FromNative(std::stop_token token) noexcept { return StopToken(std::move(token)); }

 private:
  explicit StopToken(std::stop_token token) noexcept : token_(std::move(token)) {}
  std::stop_token token_;
};

class StopSource {
 public:
  // A fresh source, not stopped.
  StopSource();
  ~StopSource();
  StopSource(const StopSource&) = default;
  StopSource& operator=(const StopSource&) = default;
  StopSource(StopSource&&) noexcept = default;
  StopSource& operator=(StopSource&&) noexcept = default;

  // A source that stops when any of the parents stops (at once when one
  // already has), or when asked itself. Stopping it does not stop them.
  static StopSource Linked(std::initializer_list<StopToken> parents);

  // A source that stops by itself `after` has passed on `time`. The wait
  // runs on `executor`; `time` must outlive the executor's work.
  static StopSource WithDeadline(const boost::asio::any_io_executor& executor, TimeProvider& time,
                                 std::chrono::nanoseconds after);

  // Arms (or re-arms) this source's deadline: it stops by itself once
  // `after` has passed on `time`. Replacing a deadline undoes the old one.
  void StopAfter(const boost::asio::any_io_executor& executor, TimeProvider& time,
                 std::chrono::nanoseconds after);

  // Requests the stop and runs every registered callback on this thread
  // before returning (unless another thread requested it first, which then
  // runs them). True for the request that stopped the source.
  bool RequestStop() noexcept;
  bool StopRequested() const noexcept;
  StopToken Token() const noexcept;

 private:
  struct Owner;
  std::shared_ptr<Owner> owner_;
};

// Runs a callback when a token stops: at once, on the constructing thread,
// when it already has; otherwise on the thread that requests the stop.
// Destruction unregisters the callback; when the callback runs on another
// thread at that moment, the destructor waits for it to finish, so whatever
// it touches may be released right after. Never destroy a StopCallback
// from inside its own callback.
class StopCallback {
 public:
  StopCallback() = default;
  StopCallback(const StopToken& token, std::function<void()> callback);
  StopCallback(StopCallback&&) noexcept = default;
  StopCallback& operator=(StopCallback&&) noexcept = default;
  ~StopCallback() = default;

  // Unregisters now (waiting as the destructor does).
  void Reset() noexcept { registration_.reset(); }

 private:
  using Registration = std::stop_callback<std::function<void()>>;
  std::unique_ptr<Registration> registration_;
};

}  // namespace dravin
