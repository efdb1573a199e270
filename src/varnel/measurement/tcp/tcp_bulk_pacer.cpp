/*
 * Turns a bit rate into a time per byte and books each write behind the last.
 */
#include "varnel/measurement/tcp/tcp_bulk_pacer.hpp"

#include <algorithm>
#include <cmath>

namespace varnel {

// At 100 Mbit/s a byte takes 80 ns, so 16384 bytes book about 1.31 ms.
TcpBulkPacer::TcpBulkPacer(double rateMbps) noexcept
    : nanosPerByte_(rateMbps > 0 && std::isfinite(rateMbps) ? 1e9 / (rateMbps * 1'000'000.0 * 0.125) : 0.0) {}

TcpBulkPacer::MonoTime TcpBulkPacer::Book(std::int64_t bytes, MonoTime now) {
  if (!Paced()) return now;
  const double nanos = static_cast<double>(std::max<std::int64_t>(bytes, 0)) * nanosPerByte_;
  const auto length = std::chrono::nanoseconds(std::llround(nanos));
  std::lock_guard lock(mutex_);
  const MonoTime start = std::max(free_, now);
  free_ = dravin::TimeProvider::SaturatingAdd(start, length);
  return start;
}

}  // namespace varnel
