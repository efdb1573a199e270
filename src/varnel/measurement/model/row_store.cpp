/*
 * Keeps rows in a ring of slots and turns ranges of them into column streams. Plain writes go
 * through ClaimLocked, which gives a slot to a sequence number and clears it when the number
 * changes; SetIfUnset and the readers ask HoldsLocked first and never claim. Appends draw their
 * numbers from one counter, which also ends the range of TakeNew. Operations on rows take the lock
 * once, and the helpers ending in Locked rely on it being held.
 */
#include "varnel/measurement/model/row_store.hpp"

#include <algorithm>
#include <string>

#include "dravin/core/errors.hpp"

namespace varnel {

// Slots start at -1, which no row number equals, so a fresh page holds no row, not even row 0.
RowStore::Page::Page(std::size_t rows, std::size_t columns, std::size_t nullable)
    : Seq(rows, -1), Values(rows * columns, 0), Present(rows * nullable, 0) {}

RowStore::RowStore(std::shared_ptr<const StreamSpec> stream, Side side, std::int32_t capacity)
    : stream_(std::move(stream)), capacity_(std::max(capacity, MinCapacity)) {
  if (!stream_) throw dravin::ArgumentException("a row store needs its stream");
  columns_ = stream_->ColumnsFor(side);
  for (const ColumnSpec& column : columns_) {
    // Numbers the nullable columns densely, so presence flags take no room for the others:
    // nullable, plain, nullable gives 0, -1, 1.
    presenceIndex_.push_back(column.Nullable ? static_cast<std::int32_t>(nullableCount_++) : -1);
  }
  const bool whole = capacity_ <= WholeRows;
  pageRows_ = whole ? static_cast<std::size_t>(capacity_) : static_cast<std::size_t>(PageRows);
  // Rounds up to cover a partly filled last page: capacity 100,000 gives 98 entries, all null
  // until claimed. A whole ring gives exactly one.
  pages_.resize((static_cast<std::size_t>(capacity_) + pageRows_ - 1) / pageRows_);
  if (whole) pages_[0] = std::make_unique<Page>(pageRows_, columns_.size(), nullableCount_);
}

std::int32_t RowStore::ColumnIndex(std::string_view name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].Name == name) return static_cast<std::int32_t>(i);
  }
  throw dravin::ArgumentException("name: column " + std::string(name) + " is not recorded on this side of stream " +
                                  stream_->Name());
}

void RowStore::CheckColumn(std::int32_t column) const {
  if (column < 0 || static_cast<std::size_t>(column) >= columns_.size()) {
    throw dravin::ArgumentOutOfRangeException("column index " + std::to_string(column) + " outside the " +
                                              std::to_string(columns_.size()) + " recorded columns of stream " +
                                              stream_->Name());
  }
}

// Needs a number of 0 or more, since a negative remainder would index outside the table. The page
// returned is null when no row has reached it yet.
std::pair<const RowStore::Page*, std::size_t> RowStore::SlotLocked(std::int64_t seq) const noexcept {
  const auto slot = static_cast<std::size_t>(seq % capacity_);
  return {pages_[slot / pageRows_].get(), slot % pageRows_};
}

bool RowStore::HoldsLocked(std::int64_t seq) const noexcept {
  if (seq < 0) return false;
  const auto [page, at] = SlotLocked(seq);
  return page != nullptr && page->Seq[at] == seq;
}

std::pair<RowStore::Page*, std::size_t> RowStore::ClaimLocked(std::int64_t seq) {
  if (seq < 0) throw dravin::ArgumentOutOfRangeException("seq: a row's sequence number is never negative");
  const auto slot = static_cast<std::size_t>(seq % capacity_);
  auto& page = pages_[slot / pageRows_];
  if (!page) {
    const std::size_t first = slot / pageRows_ * pageRows_;
    // The last page is cut to the ring's end: with capacity 100,000 it starts at slot 99,328 and
    // has 672 rows.
    const std::size_t rows = std::min(pageRows_, static_cast<std::size_t>(capacity_) - first);
    page = std::make_unique<Page>(rows, columns_.size(), nullableCount_);
  }
  const std::size_t at = slot % pageRows_;
  // Claiming a number that already has the slot keeps its cells, so repeated Set calls can fill
  // one row. With capacity 16, claiming row 17 clears row 1 out of slot 1.
  if (page->Seq[at] != seq) {
    const std::size_t rows = page->Seq.size();
    page->Seq[at] = seq;
    for (std::size_t c = 0; c < columns_.size(); ++c) page->Values[c * rows + at] = 0;
    for (std::size_t n = 0; n < nullableCount_; ++n) page->Present[n * rows + at] = 0;
  }
  return {page.get(), at};
}

std::int64_t RowStore::Append() {
  std::lock_guard lock(mutex_);
  const std::int64_t seq = next_;
  ClaimLocked(seq);
  // Moves only after the claim: if allocating a page throws, the number is not used up.
  ++next_;
  return seq;
}

// Leaves the append counter alone, so a row written here at or past End() is not covered by
// TakeNew until appends pass its number.
void RowStore::Set(std::int64_t seq, std::int32_t column, std::int64_t value) {
  CheckColumn(column);
  std::lock_guard lock(mutex_);
  auto [page, at] = ClaimLocked(seq);
  SetCellLocked(*page, at, column, value);
}

std::int64_t RowStore::AppendCells(std::span<const Cell> cells) {
  // Checks every index before a slot is claimed, so a bad cell throws without clearing an older
  // row or leaving a half-written one.
  for (const Cell& cell : cells) CheckColumn(cell.Column);
  std::lock_guard lock(mutex_);
  const std::int64_t seq = next_;
  auto [page, at] = ClaimLocked(seq);
  for (const Cell& cell : cells) SetCellLocked(*page, at, cell.Column, cell.Value);
  ++next_;
  return seq;
}

void RowStore::SetCellLocked(Page& page, std::size_t at, std::int32_t column, std::int64_t value) {
  const std::size_t rows = page.Seq.size();
  // The stride is the page's own row count, which may be shorter on the last page. In a page of 16
  // rows, column 2 of row 3 is at 2 * 16 + 3 = 35.
  page.Values[static_cast<std::size_t>(column) * rows + at] = value;
  if (const std::int32_t p = presenceIndex_[static_cast<std::size_t>(column)]; p >= 0) {
    page.Present[static_cast<std::size_t>(p) * rows + at] = 1;
  }
}

void RowStore::SetRow(std::int64_t seq, std::span<const std::int64_t> values) {
  CheckRowValues(values);
  std::lock_guard lock(mutex_);
  SetRowLocked(seq, values);
}

std::int64_t RowStore::AppendRow(std::span<const std::int64_t> values) {
  CheckRowValues(values);
  std::lock_guard lock(mutex_);
  const std::int64_t seq = next_;
  SetRowLocked(seq, values);
  ++next_;
  return seq;
}

void RowStore::CheckRowValues(std::span<const std::int64_t> values) const {
  if (values.size() < columns_.size()) {
    throw dravin::ArgumentOutOfRangeException("values: " + std::to_string(values.size()) + " values for " +
                                              std::to_string(columns_.size()) + " recorded columns");
  }
}

void RowStore::SetRowLocked(std::int64_t seq, std::span<const std::int64_t> values) {
  auto [page, at] = ClaimLocked(seq);
  const std::size_t rows = page->Seq.size();
  for (std::size_t c = 0; c < columns_.size(); ++c) page->Values[c * rows + at] = values[c];
  // Every nullable column counts as present here, even where the value given is 0; values beyond
  // the recorded columns are ignored.
  for (std::size_t n = 0; n < nullableCount_; ++n) page->Present[n * rows + at] = 1;
}

bool RowStore::SetIfUnset(std::int64_t seq, std::int32_t column, std::int64_t value) {
  CheckColumn(column);
  std::lock_guard lock(mutex_);
  // Checks instead of claiming, so a late write for an overwritten row returns false and the newer
  // row keeps its slot.
  if (!HoldsLocked(seq)) return false;
  const auto [held, at] = SlotLocked(seq);
  // SlotLocked hands out a const page for the readers; the page itself is owned by this store and
  // is not const, so writing through it is allowed.
  Page* page = const_cast<Page*>(held);
  const std::size_t rows = page->Seq.size();
  const std::int32_t p = presenceIndex_[static_cast<std::size_t>(column)];
  const std::size_t c = static_cast<std::size_t>(column);
  if (p >= 0) {
    std::uint8_t& present = page->Present[static_cast<std::size_t>(p) * rows + at];
    if (present != 0) return false;
    present = 1;
  }
  page->Values[c * rows + at] = value;
  return true;
}

bool RowStore::Contains(std::int64_t seq) const {
  std::lock_guard lock(mutex_);
  return HoldsLocked(seq);
}

std::optional<std::int64_t> RowStore::TryGet(std::int64_t seq, std::int32_t column) const {
  CheckColumn(column);
  std::lock_guard lock(mutex_);
  if (!HoldsLocked(seq)) return std::nullopt;
  const auto [page, at] = SlotLocked(seq);
  const std::size_t rows = page->Seq.size();
  // The presence flag tells a written 0 from a cell never written; a plain column has no flag and
  // gives its stored value.
  if (const std::int32_t p = presenceIndex_[static_cast<std::size_t>(column)];
      p >= 0 && page->Present[static_cast<std::size_t>(p) * rows + at] == 0) {
    return std::nullopt;
  }
  return page->Values[static_cast<std::size_t>(column) * rows + at];
}

std::int64_t RowStore::End() const {
  std::lock_guard lock(mutex_);
  return next_;
}

std::size_t RowStore::AllocatedBytes() const {
  std::lock_guard lock(mutex_);
  // Counts the table's reserved capacity, not just its entries in use.
  std::size_t bytes = pages_.capacity() * sizeof(pages_[0]);
  for (const auto& page : pages_) {
    if (!page) continue;
    bytes += page->Seq.size() * sizeof(std::int64_t) + page->Values.size() * sizeof(std::int64_t) +
             page->Present.size();
  }
  return bytes;
}

RawStream RowStore::Slice(std::int64_t first, std::int64_t end, bool withKey) const {
  std::lock_guard lock(mutex_);
  return SliceLocked(first, end, withKey);
}

RawStream RowStore::TakeNew(bool withKey) {
  std::lock_guard lock(mutex_);
  RawStream stream = SliceLocked(takeMark_, next_, withKey);
  // Moves after the slice is built, under the same lock: a slice that throws leaves the mark, and
  // no append can fall between the two.
  takeMark_ = next_;
  return stream;
}

RawStream RowStore::SliceLocked(std::int64_t first, std::int64_t end, bool withKey) const {
  std::vector<std::int64_t> kept;
  // Gathers the held numbers first, so that all columns get the same rows in the same order. After
  // 20 appends to a ring of 16, a slice from 0 keeps rows 4 to 19. The walk visits every number in
  // the range, held or not.
  for (std::int64_t seq = std::max<std::int64_t>(first, 0); seq < end; ++seq) {
    if (HoldsLocked(seq)) kept.push_back(seq);
  }

  RawStream stream;
  stream.Name = stream_->Name();
  // The count fits, because each slot holds one number and so at most Capacity() rows are kept.
  stream.Count = static_cast<std::int32_t>(kept.size());
  const auto& key = stream_->Key();
  for (const ColumnSpec& spec : stream_->Columns()) {
    const bool isKey = key && spec.Name == *key;
    std::int32_t recorded = -1;
    if (!isKey) {
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].Name == spec.Name) recorded = static_cast<std::int32_t>(i);
      }
    }
    // Goes by the stream's own column order, leaving out the key when it is not wanted and columns
    // this side does not record.
    if (isKey ? !withKey : recorded < 0) continue;

    RawColumn& column = stream.Columns.emplace_back();
    column.Name = spec.Name;
    column.Type = spec.Type;
    column.Enc = spec.Enc;
    column.Nullable = spec.Nullable;
    column.Role = spec.Role;
    if (isKey) {
      column.Values = kept;
      continue;
    }
    const auto c = static_cast<std::size_t>(recorded);
    const std::int32_t p = presenceIndex_[c];
    column.Values.reserve(kept.size());
    // Only nullable columns get a presence list; it runs parallel to Values, where an unset cell
    // still takes a place with value 0.
    if (p >= 0) column.Present.emplace().reserve(kept.size());
    for (const std::int64_t seq : kept) {
      const auto [page, at] = SlotLocked(seq);
      const std::size_t rows = page->Seq.size();
      column.Values.push_back(page->Values[c * rows + at]);
      if (p >= 0) column.Present->push_back(page->Present[static_cast<std::size_t>(p) * rows + at] != 0);
    }
  }
  return stream;
}

}  // namespace varnel
