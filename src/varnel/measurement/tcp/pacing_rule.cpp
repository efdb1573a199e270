#include "varnel/measurement/tcp/pacing_rule.hpp"

#include <algorithm>
#include <cmath>

namespace varnel {

PacingRule::PacingRule(double rateMbps) noexcept
    : bytesPerSecond_(rateMbps > 0 && std::isfinite(rateMbps) ? rateMbps * 1'000'000.0 * 0.125 : 0.0) {}

std::chrono::nanoseconds PacingRule::WaitAfter(std::int64_t bytesSent, std::chrono::nanoseconds elapsed) const noexcept {
  if (!Paced()) return std::chrono::nanoseconds::zero();
  const double aheadSeconds =
      static_cast<double>(bytesSent) / bytesPerSecond_ - std::chrono::duration<double>(elapsed).count();
  if (aheadSeconds <= std::chrono::duration<double>(MaxLead).count()) return std::chrono::nanoseconds::zero();
  const double waitSeconds = std::min(aheadSeconds, std::chrono::duration<double>(MaxWait).count());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(waitSeconds * 1e9));
}

}  // namespace varnel
