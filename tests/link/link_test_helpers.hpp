#pragma once
// Small helpers for the transport tests: await a coroutine from the test
// thread with a safety limit, wait for a condition that real I/O on
// loopback makes true, and keep the failures a test reads.

#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dravin/core/task_handle.hpp"
#include "support/loopback_io_thread.hpp"

namespace dravin::testing {

// Runs `work` on `executor` and waits for its end; a hang fails the test
// instead of stopping the suite.
template <typename T>
T AwaitOn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work,
          std::chrono::milliseconds limit = kFixtureWait) {
  auto task = Spawn(executor, std::move(work));
  if (!task.WaitFor(limit)) throw std::runtime_error("the operation did not end in time");
  return task.Get();
}

// The failures of worker tasks that the test thread reads (their text,
// their cause), kept alive until the pool that ran the tasks has joined its
// threads: declare it before the pool. Unwinding frames on a worker may
// still hold such an exception after the test thread has it, and when the
// worker drops the last reference it frees the exception. That is ordered
// by the standard library's own reference count, which ThreadSanitizer
// cannot see (the library is not instrumented): it reports the free as a
// race with the test thread's read. Held here, the last reference is the
// test thread's, dropped after the join.
class HeldFailures {
 public:
  std::exception_ptr Hold(std::exception_ptr failure) {
    held_.push_back(failure);
    return failure;
  }

 private:
  std::vector<std::exception_ptr> held_;
};

// True once `condition` holds, checked every millisecond; false after
// `limit`. Only for what loopback I/O makes true, never to let time pass.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kFixtureWait) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return bytes;
}

}  // namespace dravin::testing
