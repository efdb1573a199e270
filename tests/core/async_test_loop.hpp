#pragma once
// A single-threaded loop under the manual clock: coroutines spawned on
// Executor() run only inside Run() and Advance(), on the test thread, so
// every interleaving is the same on every run.

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "support/manual_time_provider.hpp"

namespace dravin::testing {

struct AsyncTestLoop {
  // Declared before the clock: waits still parked at the end are resumed
  // (as disposed) into a context that still exists.
  boost::asio::io_context Context;
  ManualTimeProvider Time{Context};

  boost::asio::any_io_executor Executor() { return Context.get_executor(); }
  void Run() { Time.RunReady(); }
  void Advance(std::chrono::nanoseconds by) { Time.Advance(by); }
};

}  // namespace dravin::testing
