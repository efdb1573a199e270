/*
 * Runs an io_context on its own thread and can end it within a time limit. The work guard keeps
 * run() from returning while idle, and a promise fulfilled after run() gives Join something to
 * wait on with a timeout, which std::thread::join lacks.
 */
#include "support/loopback_io_thread.hpp"

#include <stdexcept>

namespace dravin::testing {

LoopbackIoThread::LoopbackIoThread() : work_(context_.get_executor()) {
  std::promise<void> finished;
  finished_ = finished.get_future();
  thread_ = std::thread([this, finished = std::move(finished)]() mutable {
    context_.run();
    finished.set_value();
  });
}

LoopbackIoThread::~LoopbackIoThread() { Join(); }

void LoopbackIoThread::Join(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return;
  work_.reset();
  // stop() makes run() return with work still pending, so the join below waits only for a handler
  // in progress.
  if (finished_.wait_for(limit) != std::future_status::ready) context_.stop();
  thread_.join();
}

bool WaitForResult(std::future<bool>& result, std::chrono::milliseconds timeout) {
  if (result.wait_for(timeout) != std::future_status::ready) return false;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;
  }
}

boost::asio::ip::address LoopbackAddress(const std::string& text) {
  const auto address = boost::asio::ip::make_address(text);
  const bool allowed = address == boost::asio::ip::address_v4::loopback() ||
                       address == boost::asio::ip::address_v6::loopback();
  if (!allowed) throw std::invalid_argument("not a loopback address: " + text);
  return address;
}

}  // namespace dravin::testing
