#pragma once
// A daily restart time with the UTC offset at which it is read, and the
// controller that holds the node's own and the panel's schedule.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dravin/core/stop_token.hpp"
#include "dravin/core/time_provider.hpp"

namespace dravin {

// An instant together with the UTC offset it is shown at.
struct OffsetDateTime {
  TimeProvider::UtcTime Instant;
  std::chrono::minutes Offset{0};

  bool operator==(const OffsetDateTime&) const = default;

  // The local date and time at the offset with seven fraction digits, then
  // the offset: "2026-01-02T04:00:00.0000000+08:00"; a zero offset is
  // "+00:00", never "Z".
  std::string ToRoundTripString() const;
};

class RestartSchedule {
 public:
  // The environment variable that overrides the configured restart time.
  static constexpr const char* EnvironmentVariable = "VARNEL_RESTART_AT";
  static constexpr std::chrono::minutes MaxOffset{14 * 60};

  // Hours 0-23 and minutes 0-59 of the time of day; an offset of at most
  // 14 hours either way. ArgumentOutOfRangeException otherwise.
  RestartSchedule(int hour, int minute, std::chrono::minutes offset);

  int Hour() const noexcept { return hour_; }
  int Minute() const noexcept { return minute_; }
  // Since midnight at the offset.
  std::chrono::minutes TimeOfDay() const noexcept { return std::chrono::minutes(hour_ * 60 + minute_); }
  std::chrono::minutes Offset() const noexcept { return offset_; }

  // HH:MM (UTC, not the host's local time), HH:MMZ, HH:MM+hh:mm or
  // HH:MM-hh:mm, white space around it ignored; nothing for anything else.
  static std::optional<RestartSchedule> TryParse(std::optional<std::string_view> text);

  // The local schedule: VARNEL_RESTART_AT when set and not blank, else the
  // configured text; none when both are missing or blank.
  // InvalidOperationException (RestartAtFormatMessage) for a text that is
  // not a schedule.
  static std::optional<RestartSchedule> FromConfig(std::optional<std::string_view> configured);
  // The same with the environment's value given.
  static std::optional<RestartSchedule> FromConfig(std::optional<std::string_view> configured,
                                                   std::optional<std::string_view> environment);

  // The first restart later than `instant`, at the schedule's offset; an
  // instant exactly at a restart gives the next day's.
  OffsetDateTime NextAfter(TimeProvider::UtcTime instant) const;

  bool operator==(const RestartSchedule&) const = default;
  // "RestartSchedule { TimeOfDay = 04:00:00, Offset = 08:00:00 }".
  std::string ToString() const;

  // "restart_at must look like ... (got '<text>')".
  static std::string RestartAtFormatMessage(std::string_view text);

 private:
  int hour_;
  int minute_;
  std::chrono::minutes offset_;
};

// Holds the node's own schedule (fixed) and the panel's (pushed at run
// time), and signals every panel change to the restart waiter.
class RestartController {
 public:
  explicit RestartController(std::optional<RestartSchedule> local);
  ~RestartController() { Dispose(); }
  RestartController(const RestartController&) = delete;
  RestartController& operator=(const RestartController&) = delete;

  const std::optional<RestartSchedule>& Local() const noexcept { return local_; }
  std::optional<RestartSchedule> Panel() const;
  // The local schedule when there is one, else the panel's, else none.
  std::optional<RestartSchedule> Effective() const;
  // Stops at the next successful TrySetPanelSchedule. Read it before
  // Effective(): a change in between then still wakes the reader.
  // ObjectDisposedException after Dispose().
  StopToken ChangeToken() const;

  // Sets the panel schedule (a missing or blank text clears it) and wakes
  // the waiter, also when nothing changed; false for a text that is not a
  // schedule, which changes nothing. ObjectDisposedException after
  // Dispose().
  bool TrySetPanelSchedule(std::optional<std::string_view> text);

  // Releases the change source without signalling it; repeating it does
  // nothing.
  void Dispose();

 private:
  const std::optional<RestartSchedule> local_;
  mutable std::mutex mutex_;
  std::optional<RestartSchedule> panel_;
  std::optional<StopSource> change_;
};

}  // namespace dravin
