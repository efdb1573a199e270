#pragma once
// The settings of a node's link to its panel; every member is set by the
// application when it builds the link.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "dravin/core/backoff.hpp"
#include "dravin/core/binary_attestation.hpp"
#include "dravin/core/node_id.hpp"
#include "dravin/hosting/server_verifier.hpp"
#include "dravin/identity/node_identity.hpp"

namespace dravin {

struct DravinLinkOptions {
  using JsonProvider = std::function<std::optional<boost::json::value>()>;
  using AttestationProvider = std::function<std::optional<BinaryAttestation>()>;

  static constexpr std::int64_t DefaultOutboxWindowBytes = 4 * 1024 * 1024;
  static constexpr std::int32_t DefaultMaxMessageBytes = 16 * 1024 * 1024;

  // The panel's absolute address ("https://panel.example:8443/..."); the
  // WebSocket address is derived from it.
  std::string Server;
  // The node key that signs the authentication. Not owned: it must outlive
  // the link.
  const NodeIdentity* Identity = nullptr;
  dravin::NodeId NodeId;
  std::string NodeVersion = "0.0.0";
  std::vector<std::string> Capabilities;
  // Called once per hello; its value is the hello's meta.
  JsonProvider HelloMeta;
  // Called on every heartbeat; its value is the heartbeat's extra.
  JsonProvider HeartbeatExtra;
  // Reconnect delays (1 s doubling to 20 s by default).
  dravin::Backoff Backoff;
  // The pinned server keys; without keys the link runs unencrypted.
  std::shared_ptr<const IServerVerifier> ServerVerifier;
  // The release attestation sent with the authentication.
  AttestationProvider Attestation;
  std::int64_t OutboxWindowBytes = DefaultOutboxWindowBytes;
  std::int32_t MaxMessageBytes = DefaultMaxMessageBytes;
  std::chrono::nanoseconds HeartbeatInterval = std::chrono::seconds(10);
};

}  // namespace dravin
