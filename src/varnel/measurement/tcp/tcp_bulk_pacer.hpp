#pragma once
// The one line that every bulk sender of the process shares, so that the
// operator's ceiling holds for the probe as a whole: each 16 KiB write
// books its bytes on the line before it goes, and concurrent bulk blocks
// (phases and line tasks, of every agent session) split the ceiling
// instead of each taking it whole. The probe application makes one and
// hands it to every session's BlockEnv; a block without one is paced by
// its own share alone.
//
//   const auto due = pacer.Book(16384, time.MonotonicNow());   // then wait until due, write
//
// Bookings follow each other back to back from the later of now and the
// end of the last one: an idle line saves nothing for a later burst, so
// the bytes booked in any span of time never exceed the rate times that
// span plus one write. Free of I/O and of waiting: the sender waits on its
// own time source. Thread-safe; the lock covers one addition.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "dravin/core/time_provider.hpp"

namespace varnel {

class TcpBulkPacer {
 public:
  using MonoTime = dravin::TimeProvider::MonoTime;

  // `rateMbps` in Mbit/s; zero, less, or not a finite number: unpaced.
  explicit TcpBulkPacer(double rateMbps) noexcept;
  TcpBulkPacer(const TcpBulkPacer&) = delete;
  TcpBulkPacer& operator=(const TcpBulkPacer&) = delete;

  bool Paced() const noexcept { return nanosPerByte_ > 0; }

  // Books `bytes` on the line at `now` and tells when they may start: `now`
  // itself when the line is free, else the end of the bookings made
  // before. Unpaced, always `now`.
  MonoTime Book(std::int64_t bytes, MonoTime now);

 private:
  const double nanosPerByte_;
  std::mutex mutex_;
  // Where the last booking ends.
  MonoTime free_{};
};

}  // namespace varnel
