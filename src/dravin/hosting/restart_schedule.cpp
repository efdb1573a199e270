/*
 * Turns restart texts into checked time-and-offset values, computes the next instant they name,
 * and keeps the schedules a waiter follows. Configured, environment and panel texts all go through
 * TryParse, which answers nothing for a bad one; FromConfig turns that into an exception,
 * TrySetPanelSchedule into false. The controller's mutex guards the panel schedule and the change
 * source, while the local schedule is const and read without it. An accepted panel text swaps in a
 * new source and stops the old one, so a waiter needs a fresh token for each round.
 */
#include "dravin/hosting/restart_schedule.hpp"

#include <cstdlib>
#include <utility>

#include "dravin/core/errors.hpp"
#include "dravin/core/time_text.hpp"

namespace dravin {

namespace {

constexpr const char* RestartAtFormatLead = "restart_at must look like 04:00, 04:00Z or 04:00+08:00 (got '";
constexpr const char* ScheduleRangeMessage =
    "a restart schedule needs hours 0-23, minutes 0-59 and an offset of at most 14 hours";
constexpr const char* DisposedMessage = "the restart controller has been disposed";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool MissingOrBlank(const std::optional<std::string_view>& text) { return !text || Trim(*text).empty(); }

// Two ASCII digits at `at`; -1 when they are not.
int TwoDigits(std::string_view text, std::size_t at) {
  // Neither index is checked here, so callers must test the length first.
  const char a = text[at];
  const char b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

// `value` (not negative) in exactly `width` decimal digits.

// "hh:mm:ss", with a leading "-" when negative (how a duration reads in
// record text forms).
std::string DurationText(std::chrono::minutes value) {
  std::string text;
  long long minutes = value.count();
  // The sign comes off first, because / and % on a negative count would give two negative parts:
  // -90 becomes "-01:30:00".
  if (minutes < 0) {
    text += '-';
    minutes = -minutes;
  }
  TimeText::AppendPadded(text, minutes / 60, 2);
  text += ':';
  TimeText::AppendPadded(text, minutes % 60, 2);
  text += ":00";
  return text;
}

}  // namespace

std::string OffsetDateTime::ToRoundTripString() const {
  std::string text;
  TimeText::AppendDateTime(text, Instant + Offset, 7);
  // The sign is written apart from the hours, since -30 / 60 is 0 and would lose it; -30 minutes
  // reads "-00:30".
  const long long offsetMinutes = Offset.count() < 0 ? -Offset.count() : Offset.count();
  text += Offset.count() < 0 ? '-' : '+';
  TimeText::AppendPadded(text, offsetMinutes / 60, 2);
  text += ':';
  TimeText::AppendPadded(text, offsetMinutes % 60, 2);
  return text;
}

RestartSchedule::RestartSchedule(int hour, int minute, std::chrono::minutes offset)
    : hour_(hour), minute_(minute), offset_(offset) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || offset > MaxOffset || offset < -MaxOffset) {
    throw ArgumentOutOfRangeException(ScheduleRangeMessage);
  }
}

std::optional<RestartSchedule> RestartSchedule::TryParse(std::optional<std::string_view> raw) {
  const std::string_view text = raw ? Trim(*raw) : std::string_view();
  // Five characters must be there before index 2 and the digits up to index 4 are read; "4:00"
  // already fails here.
  if (text.size() < 5 || text[2] != ':') return std::nullopt;
  const int hour = TwoDigits(text, 0);
  const int minute = TwoDigits(text, 3);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;

  const std::string_view rest = text.substr(5);
  if (rest.empty() || rest == "Z") return RestartSchedule(hour, minute, std::chrono::minutes(0));
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
  const int offsetHours = TwoDigits(rest, 1);
  const int offsetMinutes = TwoDigits(rest, 4);
  if (offsetHours < 0 || offsetMinutes < 0 || offsetMinutes > 59) return std::nullopt;
  const int total = offsetHours * 60 + offsetMinutes;
  // The limit applies to hours and minutes together: 14:00 gives 840 and passes, 14:01 gives 841
  // and does not.
  if (total > MaxOffset.count()) return std::nullopt;
  return RestartSchedule(hour, minute, std::chrono::minutes(rest[0] == '-' ? -total : total));
}

std::optional<RestartSchedule> RestartSchedule::FromConfig(std::optional<std::string_view> configured) {
  const char* environment = std::getenv(EnvironmentVariable);
  // An unset variable is a null pointer, from which no string_view may be built, so it becomes an
  // empty optional.
  return FromConfig(configured, environment ? std::optional<std::string_view>(environment) : std::nullopt);
}

std::optional<RestartSchedule> RestartSchedule::FromConfig(std::optional<std::string_view> configured,
                                                           std::optional<std::string_view> environment) {
  // Only a missing or blank environment value falls back to the configured text. A malformed one
  // is still taken and makes the call throw, even when the configured text is good.
  const std::optional<std::string_view> taken = MissingOrBlank(environment) ? configured : environment;
  if (MissingOrBlank(taken)) return std::nullopt;
  auto schedule = TryParse(taken);
  if (!schedule) throw InvalidOperationException(RestartAtFormatMessage(*taken));
  return schedule;
}

std::string RestartSchedule::RestartAtFormatMessage(std::string_view text) {
  std::string message = RestartAtFormatLead;
  message += text;
  message += "')";
  return message;
}

OffsetDateTime RestartSchedule::NextAfter(TimeProvider::UtcTime instant) const {
  using namespace std::chrono;
  // The day is cut off in local time, then the result goes back to UTC. For 04:00+08:00 at 21:00Z
  // on 1 January it is 05:00 on the 2nd locally, so the candidate is 20:00Z on the 1st; that has
  // passed, and 24 hours more give 20:00Z on the 2nd.
  const auto localDay = floor<days>(instant + offset_);
  TimeProvider::UtcTime candidate = localDay + TimeOfDay() - offset_;
  if (candidate <= instant) candidate += hours(24);
  return OffsetDateTime{candidate, offset_};
}

std::string RestartSchedule::ToString() const {
  return "RestartSchedule { TimeOfDay = " + DurationText(TimeOfDay()) + ", Offset = " + DurationText(offset_) + " }";
}

RestartController::RestartController(std::optional<RestartSchedule> local)
    : local_(std::move(local)), change_(StopSource()) {}

std::optional<RestartSchedule> RestartController::Panel() const {
  std::lock_guard lock(mutex_);
  return panel_;
}

std::optional<RestartSchedule> RestartController::Effective() const {
  // A panel schedule is still stored while a local one exists, but has no effect here.
  if (local_) return local_;
  std::lock_guard lock(mutex_);
  return panel_;
}

StopToken RestartController::ChangeToken() const {
  std::lock_guard lock(mutex_);
  if (!change_) throw ObjectDisposedException(DisposedMessage);
  return change_->Token();
}

bool RestartController::TrySetPanelSchedule(std::optional<std::string_view> text) {
  std::optional<RestartSchedule> schedule;
  // A missing or blank text skips the parser and leaves the schedule empty, which clears the
  // panel's below.
  if (!MissingOrBlank(text)) {
    schedule = RestartSchedule::TryParse(text);
    if (!schedule) return false;
  }
  StopSource old;
  {
    std::lock_guard lock(mutex_);
    if (!change_) throw ObjectDisposedException(DisposedMessage);
    panel_ = schedule;
    // The schedule and the source change under one lock: a token read earlier is stopped below,
    // and one read later comes with the new schedule already visible.
    old = std::exchange(*change_, StopSource());
  }
  // Outside the lock: the waiter's callbacks run here.
  old.RequestStop();
  return true;
}

void RestartController::Dispose() {
  std::lock_guard lock(mutex_);
  change_.reset();
}

}  // namespace dravin
