#include "dravin/link/keep_alive_schedule.hpp"

#include <algorithm>

#include "dravin/core/errors.hpp"

namespace dravin {

KeepAliveSchedule::KeepAliveSchedule(TimePoint start, std::chrono::nanoseconds interval,
                                     std::chrono::nanoseconds timeout)
    : interval_(interval), timeout_(timeout), nextPing_(start + interval), wakeAt_(nextPing_) {
  if (interval <= std::chrono::nanoseconds::zero() || timeout <= std::chrono::nanoseconds::zero()) {
    throw ArgumentOutOfRangeException("the keep-alive interval and time-out must be positive");
  }
}

KeepAliveSchedule::Action KeepAliveSchedule::OnWake(TimePoint now, std::uint64_t pongs) {
  if (expired_) return Action::Expire;
  if (awaitingPong_ && pongs != pongsAtPing_) awaitingPong_ = false;
  if (awaitingPong_ && paused_) {
    // The deadline moves with the pause; whatever was left of it when the
    // pause began is left from now on at the earliest.
    const auto left = pingDeadline_ - std::max(pausedAt_, pingAt_);
    if (left > std::chrono::nanoseconds::zero()) {
      wakeAt_ = now + left;
      return Action::Wait;
    }
  }
  if (awaitingPong_) {
    if (paused_ || now >= pingDeadline_) {
      expired_ = true;
      wakeAt_ = TimePoint::max();
      return Action::Expire;
    }
    // A ping that falls due meanwhile waits for this one's pong; only the
    // deadline matters once the due time has passed.
    wakeAt_ = now < nextPing_ ? std::min(nextPing_, pingDeadline_) : pingDeadline_;
    return Action::Wait;
  }
  if (now < nextPing_) {
    wakeAt_ = nextPing_;
    return Action::Wait;
  }
  awaitingPong_ = true;
  pongsAtPing_ = pongs;
  pingAt_ = now;
  pingDeadline_ = now + timeout_;
  nextPing_ = now + interval_;
  wakeAt_ = std::min(nextPing_, pingDeadline_);
  return Action::Ping;
}

KeepAliveSchedule::TimePoint KeepAliveSchedule::NextWake() const noexcept { return wakeAt_; }

void KeepAliveSchedule::Pause(TimePoint now) noexcept {
  if (paused_) return;
  paused_ = true;
  pausedAt_ = now;
}

void KeepAliveSchedule::Resume(TimePoint now) noexcept {
  if (!paused_) return;
  paused_ = false;
  if (awaitingPong_ && !expired_) {
    const TimePoint from = std::max(pausedAt_, pingAt_);
    if (now > from) pingDeadline_ += now - from;
  }
}

}  // namespace dravin
