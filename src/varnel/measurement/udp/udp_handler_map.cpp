#include "varnel/measurement/udp/udp_handler_map.hpp"

#include <utility>

#include "dravin/core/errors.hpp"

namespace varnel {

UdpHandlerMap::Registration UdpHandlerMap::Register(std::uint32_t key, UdpHandler handler) {
  if (!handler) throw dravin::ArgumentException("handler: a UDP handler must be callable");
  const std::uint64_t id = slots_.Place(key, std::make_shared<const UdpHandler>(std::move(handler)));
  return Registration(weak_from_this(), key, id);
}

}  // namespace varnel
