#include "varnel/measurement/tcp/tcp_responder_registry.hpp"

#include <utility>

#include "dravin/core/errors.hpp"

namespace varnel {

namespace {

TcpResponder Checked(TcpResponder responder) {
  if (!responder) throw dravin::ArgumentException("a TCP responder must not be empty");
  return responder;
}

}  // namespace

void TcpResponderRegistry::Register(std::uint32_t key, TcpResponder responder) {
  slots_.Place(key, Checked(std::move(responder)));
}

TcpResponderRegistry::Registration TcpResponderRegistry::RegisterScoped(std::uint32_t key, TcpResponder responder) {
  const std::uint64_t id = slots_.Place(key, Checked(std::move(responder)));
  return Registration(weak_from_this(), key, id);
}

}  // namespace varnel
