#pragma once
// The io_context thread behind the loopback servers, and the limits their
// waits share. A wait in a fixture is a safety limit, so that a broken test
// fails instead of hanging; no test measures it.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

namespace dravin::testing {

inline constexpr std::chrono::milliseconds kFixtureWait{5000};

class LoopbackIoThread {
 public:
  LoopbackIoThread();
  ~LoopbackIoThread();
  LoopbackIoThread(const LoopbackIoThread&) = delete;
  LoopbackIoThread& operator=(const LoopbackIoThread&) = delete;

  boost::asio::io_context& Context() noexcept { return context_; }

  // Lets the thread end once no work is left; after `limit` the context is
  // stopped and whatever is still pending is dropped with it.
  void Join(std::chrono::milliseconds limit = kFixtureWait);

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::future<void> finished_;
  std::thread thread_;
};

// The value of an operation run on the server's thread: false when it failed,
// did not finish within `timeout`, or was dropped with the thread.
bool WaitForResult(std::future<bool>& result, std::chrono::milliseconds timeout);

// The address `text` names; throws std::invalid_argument unless it is the
// IPv4 or IPv6 loopback address (127.0.0.1 or ::1).
boost::asio::ip::address LoopbackAddress(const std::string& text);

}  // namespace dravin::testing
