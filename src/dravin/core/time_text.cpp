/*
 * Builds date texts by appending to the caller's string, one zero-padded number at a time.
 * AppendDateTime splits the instant into a day and a time of day, and AppendPadded writes each
 * field.
 */
#include "dravin/core/time_text.hpp"

namespace dravin::TimeText {

// Digits are collected last first, then copied out backwards. The sign is not counted in `width`:
// -5 at width 2 gives "-05".
void AppendPadded(std::string& out, long long value, int width) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  // Negating as unsigned stays defined for the smallest long long, whose magnitude a long long
  // cannot hold.
  unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (n < width) digits[n++] = '0';
  if (negative) out += '-';
  while (n > 0) out += digits[--n];
}

void AppendDateTime(std::string& out, std::chrono::system_clock::time_point time, int fractionDigits) {
  using namespace std::chrono;
  // floor, not a cast: a cast would round instants before 1970 towards it.
  const auto instant = floor<nanoseconds>(time);
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{instant - day};

  AppendPadded(out, static_cast<int>(date.year()), 4);
  out += '-';
  AppendPadded(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  AppendPadded(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  AppendPadded(out, clock.hours().count(), 2);
  out += ':';
  AppendPadded(out, clock.minutes().count(), 2);
  out += ':';
  AppendPadded(out, clock.seconds().count(), 2);
  if (fractionDigits <= 0) return;
  long long fraction = clock.subseconds().count();
  // Nanoseconds have nine digits: 123456789 with three wanted is divided six times, leaving 123.
  for (int i = fractionDigits; i < 9; ++i) fraction /= 10;
  out += '.';
  AppendPadded(out, fraction, fractionDigits);
}

}  // namespace dravin::TimeText
