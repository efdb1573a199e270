#pragma once
// The worker pool: one io_context run by several threads. The program (or
// test) that creates it owns it; every long-running task is a coroutine
// spawned on its executor. Keep the pool's lifetime inside that of the
// process-wide objects its tasks use (the log, the identity, the time
// source): create it after them, so that it is stopped and joined first.
// Whatever a task may be parked on (an AsyncEvent, gate, queue, the manual
// clock) must go before the pool does: a parked task is resumed into the
// pool's context when its primitive goes away, and the pool then destroys
// it with the context.

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace dravin {

class WorkerPool {
 public:
  // Starts `threads` threads (at least one).
  explicit WorkerPool(std::size_t threads = DefaultThreadCount());
  // Stop(): what is left is abandoned.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  boost::asio::any_io_executor Executor() noexcept { return context_.get_executor(); }
  boost::asio::io_context& Context() noexcept { return context_; }
  std::size_t ThreadCount() const noexcept { return threadCount_; }

  // Lets the threads finish every task and pending operation, then joins
  // them. A task that never ends keeps this waiting.
  void Join();
  // Stops the threads after the handlers they are running, then joins
  // them; tasks still suspended are destroyed with the pool.
  void Stop();

  // The hardware's concurrency, at least 2.
  static std::size_t DefaultThreadCount() noexcept;

 private:
  void JoinThreads();

  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::size_t threadCount_;
};

}  // namespace dravin
