#pragma once
// The acknowledged, in-memory send queue for binary channel data. A producer
// enqueues a payload under a 16-byte identifier; one pump takes the frames in
// order and keeps at most a window of bytes unacknowledged; the receiver's
// acknowledgements remove entries. Unacknowledged entries outlive a broken
// connection for as long as the outbox lives and go again once the owner
// resets the in-flight marks. Nothing touches the disk.
//
// Frame: channel byte | identifier (16 bytes, the UUID in text order) |
// payload. Built once at enqueue time and handed out without copying.
//
// A full outbox never refuses: the oldest entries, in flight or not, give
// way and are counted. All decisions are plain code under one lock
// (Enqueue, TryTakeNext, Ack, ResetInFlight); TakeNextAsync only adds the
// wait for the next change.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/async_event.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/rpc/framework_records.hpp"
#include "dravin/rpc/rpc_message.hpp"

namespace dravin {

class Outbox {
 public:
  using Id = std::array<std::uint8_t, 16>;
  // Called with the number of entries one enqueue evicted, outside the lock.
  using DroppedCallback = std::function<void(std::int64_t evicted)>;

  static constexpr std::size_t HeaderBytes = 17;
  // What the probe gives its server link and each agent session.
  static constexpr std::int64_t ServerLinkMaxBytes = 1024 * 1024;
  static constexpr std::int64_t AgentSessionMaxBytes = 8 * 1024 * 1024;
  static constexpr std::int32_t UnlimitedEntries = 2147483647;

  // ArgumentOutOfRangeException for a negative byte budget or an entry
  // budget below 1.
  Outbox(std::int64_t maxBytes, std::int32_t maxEntries);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // channel | id | payload.
  static RpcFrame::Buffer BuildFrame(std::uint8_t channel, const Id& id, std::span<const std::uint8_t> payload);

  // The identifier from a UUID text: the hyphenated form in either case, the
  // 32 digits alone, or the hyphenated form in braces or parentheses;
  // surrounding white space is ignored. None for anything else.
  static std::optional<Id> ParseId(std::string_view text) noexcept;
  // The hyphenated lower-case form.
  static std::string IdText(const Id& id);
  // Every id of an acknowledgement, duplicates included, in order; one that
  // does not read becomes the zero id, so that a bad one never holds back
  // the rest (nothing is queued under the zero id).
  static std::vector<Id> AckedIds(const OutboxAckParams& params);

  // Queues the frame unless the identifier is already queued (then nothing
  // changes, nobody is woken and nothing counts as dropped). Evicts from the
  // oldest end while the budgets would be exceeded; an entry larger than the
  // byte budget is still queued, alone.
  void Enqueue(std::uint8_t channel, const Id& id, std::span<const std::uint8_t> payload);

  // The next frame to send, marked in flight, or none when the queue holds
  // nothing unsent or the oldest unsent entry does not fit the window. With
  // nothing in flight the oldest unsent entry is always taken; a later,
  // smaller one is never taken ahead of it.
  std::optional<RpcFrame> TryTakeNext(std::int64_t windowBytes);
  // TryTakeNext, waiting for changes until it gives a frame;
  // OperationCanceledException when `stop` fires first (nothing changes).
  boost::asio::awaitable<RpcFrame> TakeNextAsync(std::int64_t windowBytes, StopToken stop);

  // Removes every listed identifier that is queued; the rest are ignored.
  // Wakes the pump even when nothing was removed.
  void Ack(std::span<const Id> ids);
  // Everything unacknowledged is unsent again, from the oldest on.
  void ResetInFlight();

  void SetDropped(DroppedCallback callback);

  std::int64_t MaxBytes() const noexcept { return maxBytes_; }
  std::int32_t MaxEntries() const noexcept { return maxEntries_; }
  std::int64_t DroppedCount() const noexcept { return droppedCount_.load(); }
  std::int64_t TotalBytes() const;
  std::int64_t InFlightBytes() const;
  std::size_t Count() const;
  bool Contains(const Id& id) const;

 private:
  struct Entry {
    Id EntryId{};
    std::shared_ptr<const RpcFrame::Buffer> Frame;
    bool InFlight = false;
  };
  using Queue = std::list<Entry>;

  struct IdHash {
    std::size_t operator()(const Id& id) const noexcept;
  };

  // Under the lock.
  std::optional<RpcFrame> TakeLocked(std::int64_t windowBytes);
  void RemoveLocked(Queue::iterator entry);
  void SignalLocked();

  const std::int64_t maxBytes_;
  const std::int32_t maxEntries_;
  std::atomic<std::int64_t> droppedCount_{0};

  mutable std::mutex mutex_;
  Queue queue_;
  std::unordered_map<Id, Queue::iterator, IdHash> index_;
  // In-flight entries are always a prefix of the queue (they are taken in
  // order, and a reset clears them all), so the oldest unsent entry is the
  // first after that prefix; this points at it, or at the end.
  Queue::iterator nextUnsent_;
  std::int64_t totalBytes_ = 0;
  std::int64_t inFlightBytes_ = 0;
  std::shared_ptr<AsyncEvent> changed_;
  DroppedCallback dropped_;
};

}  // namespace dravin
