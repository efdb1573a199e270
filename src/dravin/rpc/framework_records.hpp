#pragma once
// Parameter and result records of the framework's own methods. Member order
// is JSON order. The node-plane, state and outbox records travel with
// DravinRpcContext (members without a value left out); the three peer
// handshake records with PeerRpcContext (such members written as null).

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dravin/core/json/json_mapping.hpp"

namespace dravin {

// --- node plane ------------------------------------------------------------

// "dravin.challenge", panel to node.
struct ChallengeParams {
  std::string Nonce;
  std::int64_t ExpiresAtMs = 0;
  std::optional<std::string> ServerEphemeral;
  std::optional<std::string> ServerSignature;

  static constexpr auto JsonMembers = std::make_tuple(json::Member("nonce", &ChallengeParams::Nonce),
                                                      json::Member("expires_at_ms", &ChallengeParams::ExpiresAtMs),
                                                      json::Member("server_eph", &ChallengeParams::ServerEphemeral),
                                                      json::Member("server_sig", &ChallengeParams::ServerSignature));
};

// "dravin.auth", node to panel.
struct AuthParams {
  std::string NodeId;
  std::string Signature;
  std::optional<std::string> NodeEphemeral;
  std::optional<std::string> Binary;
  std::optional<std::string> Release;
  std::optional<std::string> ReleaseSignature;

  static constexpr auto JsonMembers = std::make_tuple(
      json::Member("node_id", &AuthParams::NodeId), json::Member("signature", &AuthParams::Signature),
      json::Member("node_eph", &AuthParams::NodeEphemeral), json::Member("binary", &AuthParams::Binary),
      json::Member("release", &AuthParams::Release), json::Member("release_sig", &AuthParams::ReleaseSignature));
};

struct AuthResult {
  std::string Status;

  static constexpr auto JsonMembers = std::make_tuple(json::Member("status", &AuthResult::Status));
};

// "dravin.hello", node to panel.
struct HelloParams {
  std::string NodeVersion;
  std::vector<std::string> Capabilities;
  std::int64_t NowUtcMs = 0;
  std::optional<boost::json::value> Meta;

  static constexpr auto JsonMembers = std::make_tuple(
      json::Member("node_version", &HelloParams::NodeVersion), json::Member("capabilities", &HelloParams::Capabilities),
      json::Member("now_utc_ms", &HelloParams::NowUtcMs), json::Member("meta", &HelloParams::Meta));
};

struct HelloResult {
  std::int64_t ServerTimeMs = 0;
  std::int64_t ClockOffsetMs = 0;

  static constexpr auto JsonMembers = std::make_tuple(json::Member("server_time_ms", &HelloResult::ServerTimeMs),
                                                      json::Member("clock_offset_ms", &HelloResult::ClockOffsetMs));
};

// "dravin.heartbeat", node to panel.
struct HeartbeatParams {
  std::optional<boost::json::value> Extra;

  static constexpr auto JsonMembers = std::make_tuple(json::Member("extra", &HeartbeatParams::Extra));
};

// "dravin.state.sync": panel to node, and agent to probe.
struct StateSyncParams {
  std::string Type;
  std::int64_t Version = 0;
  // Null when the sender gave no document.
  boost::json::value Doc;

  static constexpr auto JsonMembers =
      std::make_tuple(json::Member("type", &StateSyncParams::Type), json::Member("version", &StateSyncParams::Version),
                      json::Member("doc", &StateSyncParams::Doc));
};

// One refused item of a state document.
struct RejectedItem {
  std::string Id;
  std::string Reason;

  static constexpr auto JsonMembers =
      std::make_tuple(json::Member("id", &RejectedItem::Id), json::Member("reason", &RejectedItem::Reason));
};

struct StateSyncResult {
  std::int64_t AppliedVersion = 0;
  std::vector<RejectedItem> Rejected;

  static constexpr auto JsonMembers = std::make_tuple(json::Member("applied_version", &StateSyncResult::AppliedVersion),
                                                      json::Member("rejected", &StateSyncResult::Rejected));
};

// "dravin.outbox.ack": panel to node, and agent to probe.
struct OutboxAckParams {
  std::vector<std::string> Ids;
  // Taken before already; acknowledged like Ids.
  std::vector<std::string> Duplicates;

  static constexpr auto JsonMembers = std::make_tuple(json::Member("ids", &OutboxAckParams::Ids),
                                                      json::Member("duplicates", &OutboxAckParams::Duplicates));
};

// "dravin.revoked", panel to node.
struct RevokedParams {
  std::string Reason;

  static constexpr auto JsonMembers = std::make_tuple(json::Member("reason", &RevokedParams::Reason));
};

// --- peer plane handshake ----------------------------------------------------

// "dravin.peer.challenge", agent to probe.
struct PeerChallengeParams {
  std::string Nonce;
  std::string EcdhPublicKey;

  static constexpr auto JsonMembers = std::make_tuple(json::Member("nonce", &PeerChallengeParams::Nonce),
                                                      json::Member("ecdh_pub", &PeerChallengeParams::EcdhPublicKey));
};

// "dravin.peer.auth", probe to agent.
struct PeerAuthParams {
  std::string PeerId;
  std::string EcdhPublicKey;
  std::string Signature;
  std::optional<std::string> Version;

  static constexpr auto JsonMembers = std::make_tuple(
      json::Member("peer_id", &PeerAuthParams::PeerId), json::Member("ecdh_pub", &PeerAuthParams::EcdhPublicKey),
      json::Member("signature", &PeerAuthParams::Signature), json::Member("version", &PeerAuthParams::Version));
};

struct PeerAuthResult {
  std::string SessionId;

  static constexpr auto JsonMembers = std::make_tuple(json::Member("session_id", &PeerAuthResult::SessionId));
};

}  // namespace dravin
