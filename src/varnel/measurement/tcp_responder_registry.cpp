#include "varnel/measurement/tcp_responder_registry.hpp"

#include "dravin/core/errors.hpp"

namespace varnel {

TcpResponderRegistry::Registration::Registration(Registration&& other) noexcept
    : registry_(std::move(other.registry_)), key_(other.key_), id_(other.id_) {
  other.registry_.reset();
}

TcpResponderRegistry::Registration& TcpResponderRegistry::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    registry_ = std::move(other.registry_);
    key_ = other.key_;
    id_ = other.id_;
    other.registry_.reset();
  }
  return *this;
}

void TcpResponderRegistry::Registration::Reset() noexcept {
  if (auto registry = registry_.lock()) registry->UnregisterIf(key_, id_);
  registry_.reset();
}

void TcpResponderRegistry::Register(std::uint32_t key, TcpResponder responder) {
  if (!responder) throw dravin::ArgumentException("a TCP responder must not be empty");
  std::lock_guard lock(mutex_);
  entries_[key] = Entry{std::move(responder), nextId_++};
}

void TcpResponderRegistry::Unregister(std::uint32_t key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

TcpResponderRegistry::Registration TcpResponderRegistry::RegisterScoped(std::uint32_t key, TcpResponder responder) {
  if (!responder) throw dravin::ArgumentException("a TCP responder must not be empty");
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    entries_[key] = Entry{std::move(responder), id};
  }
  return Registration(weak_from_this(), key, id);
}

void TcpResponderRegistry::UnregisterIf(std::uint32_t key, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.Id == id) entries_.erase(it);
}

TcpResponder TcpResponderRegistry::Find(std::uint32_t key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? TcpResponder() : it->second.Responder;
}

std::size_t TcpResponderRegistry::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace varnel
