#pragma once
// The offset between one agent's monotonic clock and the probe's, in
// microseconds (agent minus probe). Each sample is one clock request: the
// probe's time when it was sent, the agent's time in the answer and the
// probe's time when the answer came. Only the last eight samples count, and
// of those the one with the shortest round trip, whose answer can have been
// delayed least.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace varnel {

class ClockEstimator {
 public:
  static constexpr std::size_t MaxSamples = 8;

  // offset = agent - (t0 + t1) / 2, the half truncated toward zero. The
  // agent's time is its own to report, so a value that would overflow is
  // held at the 64-bit limits instead.
  void Add(std::int64_t t0, std::int64_t agent, std::int64_t t1);

  // The offset of the kept sample with the shortest round trip (the oldest
  // of several), 0 before the first. Read without the lock.
  std::int64_t OffsetUs() const noexcept { return offset_.load(std::memory_order_relaxed); }

 private:
  struct Sample {
    std::int64_t RttUs;
    std::int64_t OffsetUs;
  };

  std::mutex mutex_;
  std::deque<Sample> samples_;
  std::atomic<std::int64_t> offset_{0};
};

}  // namespace varnel
