#pragma once
// The thread of a block's own: a schedule that must keep time (an echo
// schedule, a train sender, a bulk link, a multiplexer's receive loop) runs
// on one, named, with its timer slack lowered so that short waits end on
// time, instead of on the shared worker pool.

#include <functional>
#include <string>
#include <thread>

namespace varnel {

// Lowers the calling thread's timer slack to 1 ns: the kernel otherwise may
// stretch every wait by up to 50 µs to group wake-ups. Best effort: where
// the call is refused the waits are merely later.
void LowerTimerSlack() noexcept;

// A thread of one block's own, named `name` (at most 15 characters are
// kept) and with its timer slack lowered before `body` runs. `body` must
// not throw: it hands its failure on itself.
//
// Join waits for it. A thread still running when its BlockThread goes is
// detached, not waited for: `body` must hold shared ownership of whatever
// it touches, as a run abandoned after its stop limit does.
class BlockThread {
 public:
  BlockThread(std::string name, std::function<void()> body);
  ~BlockThread();
  BlockThread(const BlockThread&) = delete;
  BlockThread& operator=(const BlockThread&) = delete;

  // Waits for the body to end. Never from the thread itself.
  void Join();

 private:
  std::thread thread_;
};

}  // namespace varnel
