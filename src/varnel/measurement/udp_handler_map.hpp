#pragma once
// The handlers of a UDP multiplexer, by block key. Blocks place their
// handler before they send and take it away when their run ends:
//
//   auto registration = Env().Mux->Handlers().Register(Spec().Key(), handler);
//   ... // the handler is removed when `registration` goes, however the run ends
//
// Removal goes by registration, not by key alone: a block whose key has
// meanwhile been taken over by a newer block (a restarted line task, while
// the old run was still finishing) removes nothing of the newer one.
//
// Any thread may register and remove while the receive loops look up.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace varnel {

class UdpDelivery;

// Called on the receive loop for every datagram that passed every check.
// It must not keep the delivery nor block: the next datagram waits behind it.
using UdpHandler = std::function<void(UdpDelivery&)>;

class UdpHandlerMap : public std::enable_shared_from_this<UdpHandlerMap> {
 public:
  // Removes its handler when it goes (or on Release), unless another
  // registration has replaced it under the key.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { Release(); }

    void Release() noexcept;
    std::uint32_t Key() const noexcept { return key_; }

   private:
    friend class UdpHandlerMap;
    Registration(std::weak_ptr<UdpHandlerMap> map, std::uint32_t key, std::uint64_t id)
        : map_(std::move(map)), key_(key), id_(id) {}

    std::weak_ptr<UdpHandlerMap> map_;
    std::uint32_t key_ = 0;
    std::uint64_t id_ = 0;
  };

  // Made by the multiplexer (it must be held by a shared_ptr).
  static std::shared_ptr<UdpHandlerMap> Create() { return std::shared_ptr<UdpHandlerMap>(new UdpHandlerMap()); }

  // Places `handler` under `key`, replacing whatever was there.
  [[nodiscard]] Registration Register(std::uint32_t key, UdpHandler handler);

  // The handler under `key`, or null; the caller may run it after the entry
  // has been removed.
  std::shared_ptr<const UdpHandler> Find(std::uint32_t key) const;
  bool Contains(std::uint32_t key) const { return Find(key) != nullptr; }
  std::size_t Size() const;

 private:
  UdpHandlerMap() = default;

  struct Entry {
    std::uint64_t Id;
    std::shared_ptr<const UdpHandler> Handler;
  };

  void Remove(std::uint32_t key, std::uint64_t id) noexcept;

  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::uint64_t nextId_ = 1;
};

}  // namespace varnel
