#pragma once
// Tasks: coroutines spawned on an executor, with a handle to wait for their
// end (from a coroutine, with or without a time limit, or blocking from a
// plain thread) and a task that owns its own stop source.
//
//   auto task = StoppableTask<>::Start(pool.Executor(), [conn](StopToken stop) { return conn->RunAsync(stop); });
//   ...
//   if (!co_await task.StopAsync(std::chrono::seconds(5), time)) { /* left to finish by itself */ }
//
// A task abandoned after its time limit goes on running: whatever it
// touches must be kept alive by the task itself (shared ownership), and the
// worker pool is joined before process-wide objects are released.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "dravin/core/async_event.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/core/time_provider.hpp"

namespace dravin {

namespace detail {

template <typename T>
struct TaskState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  std::mutex Mutex;
  std::condition_variable DoneChanged;
  bool Done = false;
  std::exception_ptr Error;
  std::optional<Value> Result;
  AsyncEvent Finished;

  void Complete(std::exception_ptr error, std::optional<Value> result) {
    {
      std::lock_guard lock(Mutex);
      Error = std::move(error);
      Result = std::move(result);
      Done = true;
    }
    DoneChanged.notify_all();
    Finished.Set();
  }
};

}  // namespace detail

// The end of one spawned coroutine. Copies share the same task.
template <typename T = void>
class TaskHandle {
 public:
  // An empty handle, already done, without result (as a task that never
  // needed to run).
  TaskHandle() = default;

  bool Valid() const noexcept { return state_ != nullptr; }

  bool IsDone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->Mutex);
    return state_->Done;
  }

  // The failure the task ended with, or null (also while it runs).
  std::exception_ptr Error() const {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->Mutex);
    return state_->Error;
  }

  // Waits for the end; returns the result or rethrows the task's failure.
  // OperationCanceledException when `token` stops first (the task goes on).
  boost::asio::awaitable<T> WaitAsync(StopToken token = {}) const {
    auto state = state_;
    if (!state) {
      if constexpr (std::is_void_v<T>) {
        co_return;
      } else {
        throw InvalidOperationException("the task handle is empty");
      }
    }
    co_await state->Finished.WaitAsync(std::move(token));
    if constexpr (std::is_void_v<T>) {
      TakeOutcome(*state);
    } else {
      co_return TakeOutcome(*state);
    }
  }

  // Waits for the end for at most `limit` on `time`: true when the task
  // ended in time (whether it succeeded or failed: see Error), false when
  // the limit passed first. OperationCanceledException when `token` stops
  // first.
  boost::asio::awaitable<bool> WaitForAsync(std::chrono::nanoseconds limit, TimeProvider& time,
                                            StopToken token = {}) const {
    auto state = state_;
    if (!state) co_return true;
    if (state->Finished.IsSet()) co_return true;
    StopSource deadline = StopSource::WithDeadline(co_await boost::asio::this_coro::executor, time, limit);
    StopSource wake = StopSource::Linked({token, deadline.Token()});
    bool ended = true;
    try {
      co_await state->Finished.WaitAsync(wake.Token());
    } catch (const OperationCanceledException&) {
      if (token.StopRequested()) throw;
      ended = state->Finished.IsSet();
    }
    co_return ended;
  }

  // Blocking waits, for plain threads (never from a worker-pool thread:
  // the task may need that thread to finish).
  void Wait() const {
    if (!state_) return;
    std::unique_lock lock(state_->Mutex);
    state_->DoneChanged.wait(lock, [&] { return state_->Done; });
  }
  bool WaitFor(std::chrono::nanoseconds realTime) const {
    if (!state_) return true;
    std::unique_lock lock(state_->Mutex);
    return state_->DoneChanged.wait_for(lock, realTime, [&] { return state_->Done; });
  }
  // Wait(), then the result or the task's failure rethrown.
  T Get() const {
    Wait();
    if constexpr (std::is_void_v<T>) {
      if (state_) TakeOutcome(*state_);
    } else {
      if (!state_) throw InvalidOperationException("the task handle is empty");
      return TakeOutcome(*state_);
    }
  }

 private:
  template <typename U, typename F>
  friend TaskHandle<U> SpawnTask(const boost::asio::any_io_executor& executor, F&& start);

  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  static T TakeOutcome(detail::TaskState<T>& state) {
    std::lock_guard lock(state.Mutex);
    if (state.Error) std::rethrow_exception(state.Error);
    if constexpr (!std::is_void_v<T>) return *state.Result;
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Spawns the coroutine returned by `start()` on `executor`. `start` is kept
// alive until the coroutine ends, so a lambda's captures stay valid.
template <typename T, typename F>
TaskHandle<T> SpawnTask(const boost::asio::any_io_executor& executor, F&& start) {
  auto state = std::make_shared<detail::TaskState<T>>();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(executor, std::forward<F>(start),
                          [state](std::exception_ptr error) { state->Complete(std::move(error), std::monostate{}); });
  } else {
    boost::asio::co_spawn(executor, std::forward<F>(start), [state](std::exception_ptr error, T value) {
      if (error) {
        state->Complete(std::move(error), std::nullopt);
      } else {
        state->Complete(nullptr, std::move(value));
      }
    });
  }
  return TaskHandle<T>(std::move(state));
}

// Spawns a coroutine factory: `Spawn(ex, [captures] () -> awaitable<T> {...})`.
template <typename F>
  requires std::is_invocable_v<F&>
auto Spawn(const boost::asio::any_io_executor& executor, F&& start) {
  using Awaitable = std::invoke_result_t<F&>;
  using T = typename Awaitable::value_type;
  return SpawnTask<T>(executor, std::forward<F>(start));
}

// Spawns an already-made coroutine: `Spawn(ex, object.RunAsync(stop))`.
template <typename T>
TaskHandle<T> Spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  return SpawnTask<T>(executor, [task = std::move(task)]() mutable { return std::move(task); });
}

// Runs a coroutine on `executor` and blocks the calling (non-pool) thread
// until it ends; the result or its failure comes back.
template <typename T>
T RunBlocking(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  return Spawn(executor, std::move(task)).Get();
}

// A task that owns its stop source: it can be stopped and waited for, and
// its destruction requests the stop (it does not wait).
template <typename T = void>
class StoppableTask {
 public:
  StoppableTask() = default;
  StoppableTask(StoppableTask&&) noexcept = default;
  StoppableTask& operator=(StoppableTask&& other) noexcept {
    if (this != &other) {
      RequestStop();
      stop_ = std::move(other.stop_);
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~StoppableTask() { RequestStop(); }

  // Starts `run(token)` on `executor`; the task's token also stops when
  // `parent` does.
  template <typename F>
  static StoppableTask Start(const boost::asio::any_io_executor& executor, F run, StopToken parent = {}) {
    StoppableTask task;
    task.stop_ = parent.StopPossible() ? StopSource::Linked({parent}) : StopSource();
    StopToken token = task.stop_.Token();
    task.handle_ = SpawnTask<T>(executor, [run = std::move(run), token]() mutable { return run(token); });
    return task;
  }

  void RequestStop() noexcept { stop_.RequestStop(); }
  StopToken Token() const noexcept { return stop_.Token(); }
  const TaskHandle<T>& Handle() const noexcept { return handle_; }
  bool IsDone() const { return handle_.IsDone(); }

  // Requests the stop, then waits at most `limit` on `time`: true when the
  // task ended in time (see Handle().Error() for how), false when it is
  // left running.
  boost::asio::awaitable<bool> StopAsync(std::chrono::nanoseconds limit, TimeProvider& time) {
    RequestStop();
    co_return co_await handle_.WaitForAsync(limit, time);
  }

 private:
  StopSource stop_;
  TaskHandle<T> handle_;
};

}  // namespace dravin
