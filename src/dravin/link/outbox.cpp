#include "dravin/link/outbox.hpp"

#include <algorithm>
#include <cstring>

#include "dravin/core/errors.hpp"

namespace dravin {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Where the hyphens stand in the 36-character form.
constexpr std::size_t kHyphens[] = {8, 13, 18, 23};

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// 32 hexadecimal digits, with hyphens where `hyphenated` says.
std::optional<Outbox::Id> ParseDigits(std::string_view text, bool hyphenated) noexcept {
  Outbox::Id id{};
  std::size_t digit = 0;
  std::size_t hyphen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && hyphen < 4 && i == kHyphens[hyphen]) {
      if (text[i] != '-') return std::nullopt;
      ++hyphen;
      continue;
    }
    const int value = HexValue(text[i]);
    if (value < 0 || digit >= 32) return std::nullopt;
    if (digit % 2 == 0) {
      id[digit / 2] = static_cast<std::uint8_t>(value << 4);
    } else {
      id[digit / 2] = static_cast<std::uint8_t>(id[digit / 2] | value);
    }
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return id;
}

}  // namespace

Outbox::Outbox(std::int64_t maxBytes, std::int32_t maxEntries) : maxBytes_(maxBytes), maxEntries_(maxEntries) {
  if (maxBytes < 0) throw ArgumentOutOfRangeException("the outbox byte budget must not be negative");
  if (maxEntries < 1) throw ArgumentOutOfRangeException("the outbox must hold at least one entry");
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

std::optional<Outbox::Id> Outbox::ParseId(std::string_view text) noexcept {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  switch (text.size()) {
    case 32:
      return ParseDigits(text, false);
    case 36:
      return ParseDigits(text, true);
    case 38:
      if ((text.front() == '{' && text.back() == '}') || (text.front() == '(' && text.back() == ')')) {
        return ParseDigits(text.substr(1, 36), true);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string Outbox::IdText(const Id& id) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHexDigits[id[i] >> 4];
    text += kHexDigits[id[i] & 0x0F];
  }
  return text;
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
  auto frame = std::make_shared<const RpcFrame::Buffer>(BuildFrame(channel, id, payload));
  const auto length = static_cast<std::int64_t>(frame->size());
  std::int64_t evicted = 0;
  DroppedCallback dropped;
  {
    std::lock_guard lock(mutex_);
    if (index_.contains(id)) return;
    while (!queue_.empty() && (totalBytes_ + length > maxBytes_ ||
                               queue_.size() >= static_cast<std::size_t>(maxEntries_))) {
      RemoveLocked(queue_.begin());
      ++evicted;
    }
    const auto entry = queue_.insert(queue_.end(), Entry{id, std::move(frame), false});
    index_.emplace(id, entry);
    totalBytes_ += length;
    if (nextUnsent_ == queue_.end()) nextUnsent_ = entry;
    SignalLocked();
    if (evicted > 0) dropped = dropped_;
  }
  if (evicted == 0) return;
  droppedCount_.fetch_add(evicted);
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
  if (entry == nextUnsent_) ++nextUnsent_;
  totalBytes_ -= length;
  if (entry->InFlight) inFlightBytes_ = std::max<std::int64_t>(0, inFlightBytes_ - length);
  index_.erase(entry->EntryId);
  queue_.erase(entry);
}

void Outbox::SignalLocked() {
  // Set only posts the waiters' resumption, so nobody runs inside the lock.
  changed_->Set();
  changed_ = std::make_shared<AsyncEvent>();
}

}  // namespace dravin
