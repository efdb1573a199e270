#pragma once
// The measurement clock. Every timestamp a block records is a NowUs value:
// microseconds of the host's high-resolution monotonic counter, with one
// arbitrary origin for the whole process, so stamps taken on different
// threads and by different blocks compare directly. ToUnixMs turns such a
// stamp into wall-clock time for a fragment's start.
//
// A MonoClock is a small value: copies share the time source (which must
// outlive the worker pool, as every TimeProvider does). The same time source
// serves the blocks' delays and periodic timers (Time()).

#include <cstdint>
#include <functional>

#include "dravin/core/time_provider.hpp"

namespace varnel {

class MonoClock {
 public:
  // Monotonic microseconds from somewhere else than the host counter; only
  // tests use one, to put stamps exactly where they need them.
  using Counter = std::function<std::int64_t()>;

  // The system time source and the host counter.
  MonoClock() noexcept : time_(&dravin::TimeProvider::System()) {}
  explicit MonoClock(dravin::TimeProvider& time) noexcept : time_(&time) {}
  MonoClock(dravin::TimeProvider& time, Counter counter) : time_(&time), counter_(std::move(counter)) {}

  // The time source of delays, periodic timers and UTC now.
  dravin::TimeProvider& Time() const noexcept { return *time_; }

  // Monotonic microseconds.
  std::int64_t NowUs() const { return counter_ ? counter_() : HostNowUs(); }
  // Whether NowUs reads the host counter (and so stamps from elsewhere on
  // the host, the kernel's among them, can be put on its scale).
  bool OnHostCounter() const noexcept { return !counter_; }

  // The UTC time of stamp `monoUs` in Unix milliseconds: now on the time
  // source, less the age of the stamp. A stamp from the future counts as now.
  std::int64_t ToUnixMs(std::int64_t monoUs) const;

  // The host counter in microseconds.
  static std::int64_t HostNowUs() noexcept;

  // `ticks` of a counter running at `frequency` per second, in microseconds,
  // split so that no intermediate product overflows.
  static constexpr std::int64_t TicksToUs(std::int64_t ticks, std::int64_t frequency) noexcept {
    return (ticks / frequency) * 1'000'000 + ((ticks % frequency) * 1'000'000) / frequency;
  }

 private:
  dravin::TimeProvider* time_;
  Counter counter_;
};

}  // namespace varnel
