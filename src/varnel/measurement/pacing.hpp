#pragma once
// When the UDP blocks send, kept apart from the threads that wait, so that
// the schedules are tested without sockets and without real time:
//
// - a fixed-rate schedule (udp_echo) runs on dravin::PeriodicTimer, whose
//   ticks never pile up into a burst; PeriodOfRate gives its period;
// - a train (udp_train) is paced by TrainPacer against the high-resolution
//   counter: it says, for the counter's value and the next packet number,
//   whether to send (and up to which packet), to sleep a little, to spin or
//   to stop.
//
// BlockThread is the thread of a block's own that such a schedule runs on:
// named, with its timer slack lowered so that short waits end on time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace varnel {

// The period of `rateHz` sends per second, in whole 100 ns units (3 Hz gives
// 333.3333 ms). ArgumentOutOfRangeException for a rate below 1.
std::chrono::nanoseconds PeriodOfRate(std::int64_t rateHz);

// Packets per second of a train of `mbps` Mbit/s in datagrams of `size`
// bytes. No guard against a size of 0: the parameter's range starts at 200.
double TrainPacketsPerSecond(double mbps, std::int64_t size) noexcept;

class TrainPacer {
 public:
  // The share of one second's packets that one pass may send when the
  // sender has fallen behind.
  static constexpr double BurstShare = 0.05;
  // The next packet due further ahead than this sleeps, else spins.
  static constexpr double SpinWindowS = 0.002;
  // The longest sleep of one pass.
  static constexpr std::chrono::milliseconds SleepLimit{1};
  // Pause instructions of one spinning pass.
  static constexpr int SpinIterations = 50;

  enum class Action { Send, Sleep, Spin, Stop };

  struct Step {
    Action What;
    // Send: the packets from the next one up to, not including, this one.
    std::int64_t Until;
  };

  // `pps` packets per second from `startTicks` of a counter that runs at
  // `frequency` ticks per second, for `duration100ns` (units of 100 ns).
  TrainPacer(double pps, std::int64_t frequency, std::int64_t startTicks, std::int64_t duration100ns);

  // max(1, trunc(BurstShare * pps)).
  std::int64_t Burst() const noexcept { return burst_; }
  std::int64_t EndTicks() const noexcept { return endTicks_; }

  // What to do at counter value `nowTicks` when `next` packets have been
  // sent: stop at the end; otherwise send what is due, at most Burst()
  // packets; otherwise sleep when the next packet is due more than the spin
  // window ahead, else spin.
  Step Next(std::int64_t nowTicks, std::int64_t next) const noexcept;

 private:
  double pps_;
  double frequency_;
  std::int64_t startTicks_;
  std::int64_t endTicks_;
  std::int64_t burst_;
};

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
