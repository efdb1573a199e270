#pragma once
// When a WebSocket connection pings its peer and when it gives up on it.
//
// A ping goes out one interval after the start and one interval after each
// ping whose pong came back; a ping whose pong has not arrived within the
// time-out ends the connection. No second ping is sent while one waits for
// its pong, so a slow peer is judged on the first ping it left unanswered.
// Plain state: the owner wakes at NextWake() and reports what it saw.
//
// A pong is seen only while the connection is read. The owner pauses the
// schedule while it neither reads nor writes (its reader waits for room in
// a full queue, say): the time-out then stands still, so a healthy peer is
// not dropped for our own pause. A write in progress counts as attention:
// a peer that takes no bytes is judged as one that sends no pong.

#include <chrono>
#include <cstdint>

namespace dravin {

class KeepAliveSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  enum class Action { Wait, Ping, Expire };

  KeepAliveSchedule(TimePoint start, std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout);

  // The owner woke at `now`, with `pongs` pongs counted since the
  // connection began. Ping: send one now. Expire: the peer did not answer
  // in time; the schedule stays expired.
  Action OnWake(TimePoint now, std::uint64_t pongs);

  // When to call OnWake next.
  TimePoint NextWake() const noexcept;

  // The owner stopped and started attending to the connection. Repeated
  // calls change nothing; a new schedule is attended.
  void Pause(TimePoint now) noexcept;
  void Resume(TimePoint now) noexcept;
  bool Paused() const noexcept { return paused_; }

  bool AwaitingPong() const noexcept { return awaitingPong_; }
  bool Expired() const noexcept { return expired_; }

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds timeout_;
  TimePoint nextPing_;
  TimePoint pingDeadline_{};
  TimePoint pingAt_{};
  TimePoint pausedAt_{};
  TimePoint wakeAt_;
  std::uint64_t pongsAtPing_ = 0;
  bool awaitingPong_ = false;
  bool expired_ = false;
  bool paused_ = false;
};

}  // namespace dravin
