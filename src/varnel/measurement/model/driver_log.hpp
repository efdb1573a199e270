#pragma once
// A take cursor over a RowStore, so that each flush hands on only the rows
// not handed on yet, optionally holding back rows that are not ready.
//
// Take walks from the cursor towards End(). With a predicate and `final`
// clear it stops at the first row that the store still holds and the
// predicate rejects: the rows behind it wait for a later take even when
// they are ready, so rows leave in sequence order. Rows no longer held are
// walked over, and a take that walked only over such rows gives none but
// still moves the cursor past them. With `final` set, or no predicate,
// every row recorded so far leaves (up to the row limit).
//
// Lock order: the log's lock, then the store's; never the other way.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "varnel/measurement/model/row_store.hpp"

namespace varnel {

class DriverLog {
 public:
  // Whether the held row of this sequence number may leave now.
  using Ready = std::function<bool(std::int64_t seq)>;

  DriverLog(std::shared_ptr<const StreamSpec> stream, Side side, std::int32_t capacity)
      : store_(std::move(stream), side, capacity) {}

  // Where the block appends rows and writes values.
  RowStore& Store() noexcept { return store_; }
  const RowStore& Store() const noexcept { return store_; }

  // The next rows since the cursor, with the key column; none when no held
  // row was walked. `ready` may be empty.
  std::optional<RawStream> Take(const Ready& ready, bool final,
                                std::int32_t rowLimit = std::numeric_limits<std::int32_t>::max());

  // The first sequence number not taken yet.
  std::int64_t Cursor() const;

 private:
  mutable std::mutex mutex_;
  RowStore store_;
  std::int64_t cursor_ = 0;
};

}  // namespace varnel
