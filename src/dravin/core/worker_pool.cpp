/*
 * Runs one io_context on a fixed set of threads. Join and Stop both drop the work guard and join
 * the threads; Stop also halts the context, so queued work is not waited for.
 */
#include "dravin/core/worker_pool.hpp"

#include <algorithm>

#include "dravin/core/errors.hpp"

namespace dravin {

namespace {
constexpr const char* JoinFromPoolMessage = "the worker pool cannot be joined from one of its own threads";
}

WorkerPool::WorkerPool(std::size_t threads)
    : context_(static_cast<int>(std::max<std::size_t>(threads, 1))),
      guard_(boost::asio::make_work_guard(context_)),
      threadCount_(std::max<std::size_t>(threads, 1)) {
  // The guard already exists here, so run() does not return while there is no work yet.
  threads_.reserve(threadCount_);
  for (std::size_t i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { context_.run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Join() {
  guard_.reset();
  JoinThreads();
}

void WorkerPool::Stop() {
  guard_.reset();
  context_.stop();
  JoinThreads();
}

void WorkerPool::JoinThreads() {
  // Checked before any join, so a refused call leaves all threads joinable.
  for (auto& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id()) throw InvalidOperationException(JoinFromPoolMessage);
  }
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

std::size_t WorkerPool::DefaultThreadCount() noexcept {
  // hardware_concurrency() may return 0 when it is unknown.
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
}

}  // namespace dravin
