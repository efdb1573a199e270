#pragma once
// When a paced bulk sender must wait: it keeps the bytes it has written
// close behind the line rate × elapsed time, never more than 2 ms ahead for
// long, and sleeps at most 50 ms at a time so that a stop or a slow reader
// is noticed soon. Free of I/O, so the rule is tested by numbers alone; the
// sender (BulkIo::SendAsync) asks it after every write, and again after
// each wait until it says zero: a wait is one step, not the whole debt.

#include <chrono>
#include <cstdint>

namespace varnel {

class PacingRule {
 public:
  // How far ahead of the line the sender may run before it waits.
  static constexpr std::chrono::microseconds MaxLead{2000};
  // The longest single wait.
  static constexpr std::chrono::milliseconds MaxWait{50};

  // `rateMbps` in Mbit/s; zero, less, or not a number: unpaced.
  explicit PacingRule(double rateMbps) noexcept;

  bool Paced() const noexcept { return bytesPerSecond_ > 0; }
  // The target in bytes per second (rate × 1,000,000 × 0.125); 0 unpaced.
  double BytesPerSecond() const noexcept { return bytesPerSecond_; }

  // The wait due once `bytesSent` bytes have gone in `elapsed`: how far the
  // bytes run ahead of the line, capped at MaxWait, when that is more than
  // MaxLead; otherwise (and always when unpaced) zero.
  std::chrono::nanoseconds WaitAfter(std::int64_t bytesSent, std::chrono::nanoseconds elapsed) const noexcept;

 private:
  double bytesPerSecond_;
};

}  // namespace varnel
