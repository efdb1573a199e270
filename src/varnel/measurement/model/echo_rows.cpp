#include "varnel/measurement/model/echo_rows.hpp"

#include "dravin/core/errors.hpp"
#include "varnel/protocol/kinds.hpp"

namespace varnel {

namespace {

std::shared_ptr<const StreamSpec> MsgStream(const KindSpec& kind) { return kind.RequiredStream(stream_names::Msg); }

}  // namespace

EchoRows::EchoRows(const KindSpec& kind, EchoSettings settings)
    : log_(MsgStream(kind), Side::Probe, settings.Capacity),
      settings_(settings),
      size_(log_.Store().ColumnIndex("size")),
      t1_(log_.Store().ColumnIndex("t1")),
      t4_(log_.Store().ColumnIndex("t4")) {}

std::uint32_t EchoRows::Add(std::int32_t size, std::int64_t t1) {
  // One step: a flush meanwhile must not take the row before its t1, which
  // would make it look old enough to leave unanswered.
  const std::int64_t seq = log_.Store().AppendCells({{size_, size}, {t1_, t1}});
  return static_cast<std::uint32_t>(seq);
}

std::int64_t EchoRows::RowOf(std::uint32_t seq) const {
  const std::int64_t newest = log_.Store().End() - 1;
  if (newest < 0) return -1;
  std::int64_t full = (newest & ~std::int64_t{0xFFFFFFFF}) | static_cast<std::int64_t>(seq);
  if (full > newest) full -= std::int64_t{1} << 32;
  return full;
}

void EchoRows::Complete(std::uint32_t seq, std::int64_t t4) {
  const std::int64_t row = RowOf(seq);
  if (row >= 0) log_.Store().SetIfUnset(row, t4_, t4);
}

void EchoRows::Complete(std::uint32_t seq, std::int64_t echoedT1, std::int64_t t4) {
  const std::int64_t row = RowOf(seq);
  if (row < 0) return;
  RowStore& store = log_.Store();
  // A row's t1 is written with the row and never changes, and both calls
  // name the row by its full number: if another row takes the slot in
  // between, the write finds it no longer held and does nothing.
  if (store.TryGet(row, t1_) != echoedT1) return;
  store.SetIfUnset(row, t4_, t4);
}

bool EchoRows::Ready(std::int64_t seq, std::int64_t nowUs) const {
  const RowStore& store = log_.Store();
  if (settings_.CompleteLeavesAtOnce && store.TryGet(seq, t4_)) return true;
  const auto t1 = store.TryGet(seq, t1_);
  return t1 && nowUs - settings_.TimeoutUs >= *t1;
}

std::optional<RawStream> EchoRows::Take(std::int64_t nowUs, bool final) {
  return log_.Take([this, nowUs](std::int64_t seq) { return Ready(seq, nowUs); }, final);
}

}  // namespace varnel
