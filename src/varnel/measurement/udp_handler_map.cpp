#include "varnel/measurement/udp_handler_map.hpp"

#include <utility>

#include "dravin/core/errors.hpp"

namespace varnel {

UdpHandlerMap::Registration::Registration(Registration&& other) noexcept
    : map_(std::move(other.map_)), key_(other.key_), id_(std::exchange(other.id_, 0)) {}

UdpHandlerMap::Registration& UdpHandlerMap::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    map_ = std::move(other.map_);
    key_ = other.key_;
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void UdpHandlerMap::Registration::Release() noexcept {
  if (id_ == 0) return;
  if (auto map = map_.lock()) map->Remove(key_, id_);
  id_ = 0;
  map_.reset();
}

UdpHandlerMap::Registration UdpHandlerMap::Register(std::uint32_t key, UdpHandler handler) {
  if (!handler) throw dravin::ArgumentException("handler: a UDP handler must be callable");
  auto shared = std::make_shared<const UdpHandler>(std::move(handler));
  std::lock_guard lock(mutex_);
  const std::uint64_t id = nextId_++;
  entries_[key] = Entry{id, std::move(shared)};
  return Registration(weak_from_this(), key, id);
}

std::shared_ptr<const UdpHandler> UdpHandlerMap::Find(std::uint32_t key) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.Handler;
}

std::size_t UdpHandlerMap::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void UdpHandlerMap::Remove(std::uint32_t key, std::uint64_t id) noexcept {
  std::shared_ptr<const UdpHandler> last;
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.Id != id) return;
  // Released outside the map's lock (declared first, destroyed last).
  last = std::move(it->second.Handler);
  entries_.erase(it);
}

}  // namespace varnel
