#pragma once
// Waits between reconnection attempts: exponential growth from an initial
// delay, capped, with random jitter so that many nodes cut off at once do
// not come back in step.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ratio>

namespace dravin {

class Backoff {
 public:
  // 100-nanosecond ticks: delays are truncated to this unit.
  using Duration = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // Gives 32 uniformly random bits per call.
  using RandomSource = std::function<std::uint32_t()>;

  static constexpr Duration DefaultInitial = std::chrono::seconds(1);
  static constexpr Duration DefaultMaximum = std::chrono::seconds(20);

  // A missing delay takes its default; a missing source is the process's
  // cryptographic generator. Negative delays are refused
  // (ArgumentOutOfRangeException).
  explicit Backoff(std::optional<Duration> initial = std::nullopt,
                   std::optional<Duration> maximum = std::nullopt, RandomSource random = {});

  // The wait before the next attempt, between half and just under
  // min(maximum, initial * 2^attempts); advances the attempt count.
  Duration NextDelay();
  // The next delay starts again from the initial delay.
  void Reset() noexcept { attempt_ = 0; }

  // 32 bits from OpenSSL's generator; CryptographicException on failure.
  static std::uint32_t CryptoRandom();

 private:
  // Uniform in 0..999, rejecting draws outside the range.
  std::uint32_t DrawJitter();

  std::int32_t attempt_ = 0;
  Duration initial_;
  Duration maximum_;
  RandomSource random_;
};

}  // namespace dravin
