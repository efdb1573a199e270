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
// The thread such a schedule runs on is a BlockThread (model/block_thread).

#include <chrono>
#include <cstdint>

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

}  // namespace varnel
