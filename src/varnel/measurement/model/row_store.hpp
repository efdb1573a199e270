#pragma once
// Rows of one stream as one side records them, in a ring addressed by
// sequence number, and the column streams a flush makes of them.
//
// Row s lives in slot s % Capacity(). A row is held while its slot still
// belongs to s; writing any column of another number claims the slot for
// that number and clears the whole slot first, so the older row is lost
// without a report. Nullable columns keep a presence flag per row; a
// column that is not nullable reads 0 where it was never written.
//
// Memory: a ring of up to WholeRows rows is allocated whole at construction,
// so recording allocates nothing. A larger ring (its capacity comes from a
// peer's phase parameters, such as the train receiver's packet store) grows
// by pages of PageRows rows as rows arrive, so a request for millions of
// rows reserves memory only for the rows that come. The pages are small
// because the peer picks the sequence numbers: rows scattered over the
// whole ring commit at most one page each, not a share of the ring.
//
// Every operation runs under the store's own lock: a block's tasks record
// while the session's flushes slice, from any threads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "varnel/protocol/raw_chunk.hpp"
#include "varnel/protocol/stream_specs.hpp"

namespace varnel {

class RowStore {
 public:
  static constexpr std::int32_t MinCapacity = 16;
  static constexpr std::int32_t WholeRows = 65536;
  static constexpr std::int32_t PageRows = 1024;

  // The columns that `side` records (all but the key; the side's own unless
  // the stream is a union stream), with at least MinCapacity slots.
  RowStore(std::shared_ptr<const StreamSpec> stream, Side side, std::int32_t capacity);
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  const StreamSpec& Stream() const noexcept { return *stream_; }
  // The recorded columns, in the stream's order; indexes below refer to it.
  const std::vector<ColumnSpec>& Columns() const noexcept { return columns_; }
  std::int32_t Capacity() const noexcept { return capacity_; }

  // The index of the recorded column `name`. Blocks look their indexes up
  // once, at construction: ArgumentException "column <name> is not recorded
  // on this side of stream <stream>" for any other name.
  std::int32_t ColumnIndex(std::string_view name) const;

  // Takes the next sequence number, claims its slot and returns the number.
  std::int64_t Append();
  // Append and SetRow in one step, so that a flush slicing meanwhile never
  // takes the new row before its values; returns the row's number.
  std::int64_t AppendRow(std::span<const std::int64_t> values);
  std::int64_t AppendRow(std::initializer_list<std::int64_t> values) {
    return AppendRow(std::span<const std::int64_t>(values.begin(), values.size()));
  }
  // The same for a row with only some columns written (the others unset).
  struct Cell {
    std::int32_t Column;
    std::int64_t Value;
  };
  std::int64_t AppendCells(std::span<const Cell> cells);
  std::int64_t AppendCells(std::initializer_list<Cell> cells) {
    return AppendCells(std::span<const Cell>(cells.begin(), cells.size()));
  }
  // Writes one value of row `seq` (claiming its slot). ArgumentOutOfRange for
  // a negative number or a column index outside Columns().
  void Set(std::int64_t seq, std::int32_t column, std::int64_t value);
  // Writes every recorded column of row `seq`, in Columns() order; `values`
  // needs at least that many entries (ArgumentOutOfRange otherwise).
  void SetRow(std::int64_t seq, std::span<const std::int64_t> values);
  void SetRow(std::int64_t seq, std::initializer_list<std::int64_t> values) {
    SetRow(seq, std::span<const std::int64_t>(values.begin(), values.size()));
  }

  // Writes one value of row `seq` only when the store holds that row and
  // the column has no value in it yet; true when it wrote. One step, so a
  // late write can never take the slot back from a newer row. A column that
  // is not nullable cannot tell "unset" and is always written.
  bool SetIfUnset(std::int64_t seq, std::int32_t column, std::int64_t value);

  bool Contains(std::int64_t seq) const;
  // The value, or none when the row is not held or the nullable column was
  // not written in it.
  std::optional<std::int64_t> TryGet(std::int64_t seq, std::int32_t column) const;
  // The next sequence number of Append (the number of rows ever appended).
  std::int64_t End() const;
  // The bytes of row memory allocated so far: the page table, and the slot
  // numbers, values and presence flags of every page.
  std::size_t AllocatedBytes() const;

  // The held rows from max(first, 0) up to `end`, in order, as one column
  // per stream column: the key column (the sequence numbers) when `withKey`
  // is set and the stream has a key, then the recorded columns; columns of
  // the other side are left out.
  RawStream Slice(std::int64_t first, std::int64_t end, bool withKey) const;
  // The slice from the take mark to End(), moving the mark there; one step.
  RawStream TakeNew(bool withKey);

 private:
  friend class DriverLog;

  struct Page {
    explicit Page(std::size_t rows, std::size_t columns, std::size_t nullable);
    std::vector<std::int64_t> Seq;        // -1: never used
    std::vector<std::int64_t> Values;     // column-major: column * rows + row
    std::vector<std::uint8_t> Present;    // per nullable column, same layout
  };

  // Caller holds the lock.
  bool HoldsLocked(std::int64_t seq) const noexcept;
  // The slot of `seq`, claimed for it; allocates its page when needed.
  std::pair<Page*, std::size_t> ClaimLocked(std::int64_t seq);
  std::pair<const Page*, std::size_t> SlotLocked(std::int64_t seq) const noexcept;
  RawStream SliceLocked(std::int64_t first, std::int64_t end, bool withKey) const;
  void CheckColumn(std::int32_t column) const;
  void CheckRowValues(std::span<const std::int64_t> values) const;
  void SetRowLocked(std::int64_t seq, std::span<const std::int64_t> values);
  void SetCellLocked(Page& page, std::size_t at, std::int32_t column, std::int64_t value);

  std::shared_ptr<const StreamSpec> stream_;
  std::vector<ColumnSpec> columns_;
  // Per recorded column: its index among the nullable columns, or -1.
  std::vector<std::int32_t> presenceIndex_;
  std::size_t nullableCount_ = 0;
  std::int32_t capacity_;
  std::size_t pageRows_;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Page>> pages_;
  std::int64_t next_ = 0;
  std::int64_t takeMark_ = 0;
};

}  // namespace varnel
