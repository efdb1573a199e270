#pragma once
// The handlers of a UDP multiplexer, by block key. Blocks place their
// handler before they send and take it away when their run ends:
//
//   auto registration = Env().Mux->Handlers().Register(Spec().Key(), handler);
//   ... // the handler is removed when `registration` goes, however the run ends
//
// A registration removes only its own handler (see keyed_slots.hpp). Any
// thread may register and remove while the receive loops look up.

#include <cstdint>
#include <functional>
#include <memory>

#include "varnel/measurement/model/keyed_slots.hpp"

namespace varnel {

class UdpDelivery;

// Called on the receive loop for every datagram that passed every check.
// It must not keep the delivery nor block: the next datagram waits behind it.
using UdpHandler = std::function<void(UdpDelivery&)>;

class UdpHandlerMap : public std::enable_shared_from_this<UdpHandlerMap> {
 public:
  // Removes its handler when it goes (or on Release), unless another
  // registration has replaced it under the key.
  using Registration = KeyedRegistration<UdpHandlerMap>;

  // Made by the multiplexer (it must be held by a shared_ptr).
  static std::shared_ptr<UdpHandlerMap> Create() { return std::shared_ptr<UdpHandlerMap>(new UdpHandlerMap()); }

  // Places `handler` under `key`, replacing whatever was there.
  [[nodiscard]] Registration Register(std::uint32_t key, UdpHandler handler);

  // The handler under `key`, or null; the caller may run it after the entry
  // has been removed.
  std::shared_ptr<const UdpHandler> Find(std::uint32_t key) const { return slots_.Find(key); }
  bool Contains(std::uint32_t key) const { return Find(key) != nullptr; }
  std::size_t Size() const { return slots_.Size(); }

 private:
  friend Registration;
  UdpHandlerMap() = default;
  void RemoveIf(std::uint32_t key, std::uint64_t id) noexcept { slots_.RemoveIf(key, id); }

  KeyedSlots<std::shared_ptr<const UdpHandler>> slots_;
};

}  // namespace varnel
