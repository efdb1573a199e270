#pragma once
// Locale-independent date and time texts, written by hand because g++ 12 has
// no chrono formatting.

#include <chrono>
#include <string>

namespace dravin::TimeText {

// Decimal digits of `value`, left-padded with zeros to `width`.
void AppendPadded(std::string& out, long long value, int width);

// "yyyy-MM-ddTHH:mm:ss", then "." and the first `fractionDigits` digits of
// the second's fraction (truncated, never rounded; none when 0), in the
// proleptic Gregorian calendar.
void AppendDateTime(std::string& out, std::chrono::system_clock::time_point time, int fractionDigits);

}  // namespace dravin::TimeText
