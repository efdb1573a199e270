/*
 * Holds framed payloads in a list ordered by age, with an index from identifier to list position,
 * until an acknowledgement or an eviction removes them. Enqueue appends, the take methods move
 * nextUnsent_ forward and count bytes in flight, and Ack frees window space. After a reconnect
 * ResetInFlight must run before the pump takes again, or frames already handed out are not resent.
 * The list, index, cursor and byte totals change together under mutex_, and changes that could let
 * a waiting taker proceed end in SignalLocked.
 */
#include "dravin/link/outbox.hpp"

#include <algorithm>
#include <cstring>

#include "dravin/core/errors.hpp"
#include "dravin/core/uuid_text.hpp"

namespace dravin {

Outbox::Outbox(std::int64_t maxBytes, std::int32_t maxEntries) : maxBytes_(maxBytes), maxEntries_(maxEntries) {
  if (maxBytes < 0) throw ArgumentOutOfRangeException("the outbox byte budget must not be negative");
  if (maxEntries < 1) throw ArgumentOutOfRangeException("the outbox must hold at least one entry");
  // The end iterator means nothing is unsent; a std::list keeps it valid through inserts and
  // erases.
  nextUnsent_ = queue_.end();
  changed_ = std::make_shared<AsyncEvent>();
}

RpcFrame::Buffer Outbox::BuildFrame(std::uint8_t channel, const Id& id, std::span<const std::uint8_t> payload) {
  RpcFrame::Buffer frame(HeaderBytes + payload.size());
  frame[0] = channel;
  std::memcpy(frame.data() + 1, id.data(), id.size());
  if (!payload.empty()) std::memcpy(frame.data() + HeaderBytes, payload.data(), payload.size());
  return frame;
}

std::optional<Outbox::Id> Outbox::ParseId(std::string_view text) noexcept { return UuidText::TryParse(text); }

std::string Outbox::IdText(const Id& id) { return UuidText::Format(id); }

std::vector<Outbox::Id> Outbox::AckedIds(const OutboxAckParams& params) {
  std::vector<Id> ids;
  ids.reserve(params.Ids.size() + params.Duplicates.size());
  for (const auto* list : {&params.Ids, &params.Duplicates}) {
    for (const std::string& text : *list) ids.push_back(ParseId(text).value_or(Id{}));
  }
  return ids;
}

std::size_t Outbox::IdHash::operator()(const Id& id) const noexcept {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, id.data(), 8);
  std::memcpy(&low, id.data() + 8, 8);
  // Identifiers are mostly random already; the mix only spreads time-ordered
  // ones whose high half repeats.
  return static_cast<std::size_t>(high * 0x9E3779B97F4A7C15ull ^ low);
}

void Outbox::Enqueue(std::uint8_t channel, const Id& id, std::span<const std::uint8_t> payload) {
  // Built before locking, so copying a large payload does not hold up the pump; for a duplicate
  // the frame is simply discarded.
  auto frame = std::make_shared<const RpcFrame::Buffer>(BuildFrame(channel, id, payload));
  const auto length = static_cast<std::int64_t>(frame->size());
  std::int64_t evicted = 0;
  DroppedCallback dropped;
  {
    std::lock_guard lock(mutex_);
    if (index_.contains(id)) return;
    // Lengths include the 17 header bytes. With a budget of 100 and two queued frames of 40, a new
    // one of 30 would make 110, so the oldest goes and 70 remain.
    while (!queue_.empty() && (totalBytes_ + length > maxBytes_ ||
                               queue_.size() >= static_cast<std::size_t>(maxEntries_))) {
      RemoveLocked(queue_.begin());
      ++evicted;
    }
    const auto entry = queue_.insert(queue_.end(), Entry{id, std::move(frame), false});
    index_.emplace(id, entry);
    totalBytes_ += length;
    // The cursor at the end means all earlier entries are in flight or gone, so this one is the
    // oldest unsent.
    if (nextUnsent_ == queue_.end()) nextUnsent_ = entry;
    SignalLocked();
    if (evicted > 0) dropped = dropped_;
  }
  if (evicted == 0) return;
  droppedCount_.fetch_add(evicted);
  // Called on a copy taken under the lock, so the callback may use the outbox itself without
  // deadlocking.
  if (dropped) dropped(evicted);
}

std::optional<RpcFrame> Outbox::TryTakeNext(std::int64_t windowBytes) {
  std::lock_guard lock(mutex_);
  return TakeLocked(windowBytes);
}

std::optional<RpcFrame> Outbox::TakeLocked(std::int64_t windowBytes) {
  if (nextUnsent_ == queue_.end()) return std::nullopt;
  Entry& entry = *nextUnsent_;
  const auto length = static_cast<std::int64_t>(entry.Frame->size());
  // With 60 bytes in flight and a window of 100, a frame of 40 goes and one of 41 waits. The zero
  // check lets a frame larger than the window through alone, which would otherwise block the queue
  // forever.
  if (inFlightBytes_ != 0 && inFlightBytes_ + length > windowBytes) return std::nullopt;
  entry.InFlight = true;
  inFlightBytes_ += length;
  ++nextUnsent_;
  return RpcFrame(FrameKind::Binary, entry.Frame);
}

boost::asio::awaitable<RpcFrame> Outbox::TakeNextAsync(std::int64_t windowBytes, StopToken stop) {
  for (;;) {
    stop.ThrowIfStopRequested();
    std::shared_ptr<AsyncEvent> changed;
    std::optional<RpcFrame> frame;
    {
      // The signal is read under the same lock as the queue: any later
      // change completes exactly the event waited on below.
      std::lock_guard lock(mutex_);
      frame = TakeLocked(windowBytes);
      if (!frame) changed = changed_;
    }
    if (frame) co_return std::move(*frame);
    // Waking promises no frame: the change may have freed too little, so the loop tries again.
    co_await changed->WaitAsync(stop);
  }
}

void Outbox::Ack(std::span<const Id> ids) {
  std::lock_guard lock(mutex_);
  for (const Id& id : ids) {
    const auto found = index_.find(id);
    if (found != index_.end()) RemoveLocked(found->second);
  }
  SignalLocked();
}

void Outbox::ResetInFlight() {
  std::lock_guard lock(mutex_);
  // Cleared marks also keep a late acknowledgement from subtracting bytes that the zeroed total no
  // longer holds.
  for (Entry& entry : queue_) entry.InFlight = false;
  inFlightBytes_ = 0;
  nextUnsent_ = queue_.begin();
  SignalLocked();
}

void Outbox::SetDropped(DroppedCallback callback) {
  std::lock_guard lock(mutex_);
  dropped_ = std::move(callback);
}

std::int64_t Outbox::TotalBytes() const {
  std::lock_guard lock(mutex_);
  return totalBytes_;
}

std::int64_t Outbox::InFlightBytes() const {
  std::lock_guard lock(mutex_);
  return inFlightBytes_;
}

std::size_t Outbox::Count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool Outbox::Contains(const Id& id) const {
  std::lock_guard lock(mutex_);
  return index_.contains(id);
}

void Outbox::RemoveLocked(Queue::iterator entry) {
  const auto length = static_cast<std::int64_t>(entry->Frame->size());
  // Must step on before the erase below invalidates the iterator; eviction can hit an entry not
  // yet sent.
  if (entry == nextUnsent_) ++nextUnsent_;
  totalBytes_ -= length;
  if (entry->InFlight) inFlightBytes_ = std::max<std::int64_t>(0, inFlightBytes_ - length);
  index_.erase(entry->EntryId);
  queue_.erase(entry);
}

void Outbox::SignalLocked() {
  // Set only posts the waiters' resumption, so nobody runs inside the lock.
  changed_->Set();
  // A set event stays with those already holding it; later waiters need a fresh one, or they would
  // wake at once.
  changed_ = std::make_shared<AsyncEvent>();
}

}  // namespace dravin
