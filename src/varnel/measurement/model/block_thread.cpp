/*
 * Starts a named thread that lowers its own timer slack before running the body.
 */
#include "varnel/measurement/model/block_thread.hpp"

#include <pthread.h>
#include <sys/prctl.h>

namespace varnel {

namespace {
// Linux allows 16 bytes with the terminating null; pthread_setname_np rejects a longer name whole.
constexpr std::size_t kThreadNameMax = 15;
}  // namespace

void LowerTimerSlack() noexcept { ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

BlockThread::BlockThread(std::string name, std::function<void()> body) {
  if (name.size() > kThreadNameMax) name.resize(kThreadNameMax);
  thread_ = std::thread([name = std::move(name), body = std::move(body)] {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    // Acts on the calling thread, so it must run in here.
    LowerTimerSlack();
    body();
  });
}

BlockThread::~BlockThread() {
  // Destroying a joinable std::thread would terminate the process.
  if (thread_.joinable()) thread_.detach();
}

void BlockThread::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace varnel
