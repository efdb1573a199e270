/*
 * Works out each wait by doubling the initial delay per attempt, capping it and scaling the result
 * by a random factor. NextDelay changes the attempt count without a lock, so callers sharing one
 * object must take turns.
 */
#include "dravin/core/backoff.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "dravin/core/errors.hpp"

namespace dravin {

namespace {

constexpr std::int32_t MaxExponent = 20;  // keeps 2^e finite; the cap applies long before
constexpr std::uint32_t JitterSteps = 1000;
constexpr std::uint32_t JitterMask = 0x3FF;  // smallest all-ones mask covering 0..999
constexpr double TicksPerMillisecond = 10'000.0;

}  // namespace

Backoff::Backoff(std::optional<Duration> initial, std::optional<Duration> maximum, RandomSource random)
    : initial_(initial.value_or(DefaultInitial)),
      maximum_(maximum.value_or(DefaultMaximum)),
      random_(random ? std::move(random) : RandomSource(&Backoff::CryptoRandom)) {
  if (initial_ < Duration::zero()) throw ArgumentOutOfRangeException("backoff initial delay is negative");
  if (maximum_ < Duration::zero()) throw ArgumentOutOfRangeException("backoff maximum delay is negative");
}

Backoff::Duration Backoff::NextDelay() {
  const int exponent = std::min(attempt_, MaxExponent);
  const double initialMs = static_cast<double>(initial_.count()) / TicksPerMillisecond;
  const double maximumMs = static_cast<double>(maximum_.count()) / TicksPerMillisecond;
  // With the defaults the base runs 1000, 2000, 4000, 8000 and 16000 ms, then stays at 20000
  // because 32000 exceeds the cap.
  const double baseMs = std::min(maximumMs, initialMs * std::ldexp(1.0, exponent));
  // Saturates instead of overflowing: a zero initial delay lets a loop spin fast.
  if (attempt_ < std::numeric_limits<std::int32_t>::max()) ++attempt_;

  const double r = static_cast<double>(DrawJitter());
  // The factor runs from 0.5 at r = 0 to 0.9995 at r = 999, so a base of 1000 ms gives 500 to
  // 999.5 ms.
  const double delayMs = baseMs * (0.5 + r / 2000.0);

  const double ticks = std::trunc(delayMs * TicksPerMillisecond);
  // Converting a double beyond the integer's range is undefined, so such a value must be caught
  // before the cast.
  if (ticks >= static_cast<double>(std::numeric_limits<Duration::rep>::max())) return Duration::max();
  return Duration(static_cast<Duration::rep>(ticks));
}

std::uint32_t Backoff::DrawJitter() {
  for (;;) {
    // Draws of 1000 to 1023 are thrown away, since folding them back with a modulo would favour 0
    // to 23.
    const std::uint32_t draw = random_() & JitterMask;
    if (draw < JitterSteps) return draw;
  }
}

std::uint32_t Backoff::CryptoRandom() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) ThrowOpenSslError("RAND_bytes");
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace dravin
