#pragma once
// What the UDP handler map and the TCP responder registry share: values by
// block key, placed by a block's run and taken away when that run ends.
// Removal by registration goes by the placing's own number, not by key
// alone: a block whose key has meanwhile been taken over by a newer block
// (a restarted line task, while the old run was still finishing) removes
// nothing of the newer one. Any thread may place, remove and look up.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace varnel {

template <typename Value>
class KeyedSlots {
 public:
  // Places `value` under `key`, replacing whatever was there; returns the
  // number a registration removes it by.
  std::uint64_t Place(std::uint32_t key, Value value) {
    Value replaced;
    const std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    Entry& entry = entries_[key];
    replaced = std::exchange(entry.Held, std::move(value));
    entry.Id = id;
    return id;
  }

  void Remove(std::uint32_t key) noexcept { RemoveWhere(key, 0); }
  // Removes the value under `key` only if it is still the one placed as `id`.
  void RemoveIf(std::uint32_t key, std::uint64_t id) noexcept { RemoveWhere(key, id); }

  // A copy of the value under `key`, or an empty value.
  Value Find(std::uint32_t key) const {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    return it == entries_.end() ? Value() : it->second.Held;
  }

  std::size_t Size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::uint64_t Id = 0;
    Value Held;
  };

  void RemoveWhere(std::uint32_t key, std::uint64_t id) noexcept {
    // A value goes outside the lock (declared first, destroyed last): its
    // destruction may run a block's code.
    Value removed;
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || (id != 0 && it->second.Id != id)) return;
    removed = std::move(it->second.Held);
    entries_.erase(it);
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::uint64_t nextId_ = 1;
};

// Removes what it placed when it goes (or on Release), unless another
// placing has replaced it under the key. `Owner` has RemoveIf(key, id).
template <typename Owner>
class KeyedRegistration {
 public:
  KeyedRegistration() = default;
  KeyedRegistration(std::weak_ptr<Owner> owner, std::uint32_t key, std::uint64_t id)
      : owner_(std::move(owner)), key_(key), id_(id) {}
  KeyedRegistration(KeyedRegistration&& other) noexcept
      : owner_(std::move(other.owner_)), key_(other.key_), id_(std::exchange(other.id_, 0)) {}
  KeyedRegistration& operator=(KeyedRegistration&& other) noexcept {
    if (this != &other) {
      Release();
      owner_ = std::move(other.owner_);
      key_ = other.key_;
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  KeyedRegistration(const KeyedRegistration&) = delete;
  KeyedRegistration& operator=(const KeyedRegistration&) = delete;
  ~KeyedRegistration() { Release(); }

  void Release() noexcept {
    if (id_ == 0) return;
    if (auto owner = owner_.lock()) owner->RemoveIf(key_, id_);
    id_ = 0;
    owner_.reset();
  }
  std::uint32_t Key() const noexcept { return key_; }

 private:
  std::weak_ptr<Owner> owner_;
  std::uint32_t key_ = 0;
  std::uint64_t id_ = 0;
};

}  // namespace varnel
