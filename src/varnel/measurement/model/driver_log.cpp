/*
 * Moves a cursor over the store's sequence numbers under the log's lock, then copies out the rows
 * it passed.
 */
#include "varnel/measurement/model/driver_log.hpp"

namespace varnel {

std::optional<RawStream> DriverLog::Take(const Ready& ready, bool final, std::int32_t rowLimit) {
  std::int64_t first;
  std::int64_t end;
  {
    std::lock_guard lock(mutex_);
    first = cursor_;
    const std::int64_t stop = store_.End();
    const bool holdBack = !final && ready;
    std::int64_t i = first;
    while (i < stop && i - first < rowLimit) {
      if (holdBack && store_.Contains(i) && !ready(i)) break;
      ++i;
    }
    if (i == first) return std::nullopt;
    cursor_ = end = i;
  }
  // Runs after the log's lock is released: the cursor has already moved, so no later take can
  // cover this range again.
  RawStream rows = store_.Slice(first, end, store_.Stream().Key().has_value());
  if (rows.Count == 0) return std::nullopt;
  return rows;
}

std::int64_t DriverLog::Cursor() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

}  // namespace varnel
