#pragma once
// The injectable time source. Production uses the system clocks; tests use a
// manual one that they advance.

#include <chrono>
#include <memory>

namespace dravin {

class TimeProvider {
 public:
  using UtcTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~TimeProvider() = default;

  virtual UtcTime UtcNow() const = 0;
  virtual MonoTime MonotonicNow() const = 0;

  // The process-wide system time source.
  static TimeProvider& System();
};

}  // namespace dravin
