#pragma once
// The steps of the handshake that opens every connection to the panel, as
// plain code: what the challenge says, whether the panel proved its key,
// what the node signs and sends, and what a message waiting for the verdict
// means. The link's coroutine only moves the frames between them.
//
// Plain mode: the node signs its id and the nonce. Key-agreement mode
// (pinned server keys): the panel's ephemeral key must carry a server
// signature over the nonce before anything is sent; the node then signs
// its id, the nonce and both ephemeral keys, and seals every later frame.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravin/core/binary_attestation.hpp"
#include "dravin/hosting/server_verifier.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/rpc/framework_records.hpp"
#include "dravin/rpc/rpc_message.hpp"

namespace dravin {

struct ServerLinkAuthentication {
  static constexpr std::string_view ChallengeMethod = "dravin.challenge";
  static constexpr std::string_view AuthMethod = "dravin.auth";
  static constexpr std::string_view RevokedMethod = "dravin.revoked";
  static constexpr std::int64_t AuthRequestId = 1;
  static constexpr std::chrono::seconds Deadline{15};

  static constexpr std::string_view NoChallenge = "no challenge from the server";
  static constexpr std::string_view ServerNotProven =
      "the server could not prove its identity (it is not the server your operator set authorizes)";
  static constexpr std::string_view ClosedDuringAuthentication = "connection closed during authentication";
  static constexpr std::string_view RevokedOutcome = "revoked";
  static constexpr std::string_view AuthenticationFailedPrefix = "authentication failed: ";
  static constexpr std::string_view NodeDisabledCode = "dravin_node_disabled";

  // The challenge's params, or none when the message is missing, is not
  // "dravin.challenge" or has no params. JsonException when the params do
  // not read as a challenge. Its expiry is left to the panel that set it:
  // no signature covers it, so whoever relays a challenge can rewrite it,
  // and a node with a wrong clock would refuse a fresh one. A relayed
  // challenge gets nowhere anyway once keys are agreed: everything after
  // the verdict must be sealed with a key only the panel can derive.
  static std::optional<ChallengeParams> ReadChallenge(const std::optional<RpcMessage>& message);

  // The panel's ephemeral key (decoded) when its signature over the nonce
  // verifies against a pinned server key; none when either text is missing,
  // empty or not base64, or the signature does not verify.
  static std::optional<std::vector<std::uint8_t>> CheckServerProof(const ChallengeParams& challenge,
                                                                    const IServerVerifier& verifier);

  // The authentication of the plain mode: node id and signature.
  static AuthParams PlainParams(const NodeIdentity& identity, std::string_view nodeId, const ChallengeParams& challenge);
  // The authentication of the key-agreement mode. The panel's key is signed
  // as standard padded base64 of its bytes, however the panel wrote it.
  static AuthParams KeyAgreementParams(const NodeIdentity& identity, std::string_view nodeId,
                                       const ChallengeParams& challenge, std::span<const std::uint8_t> serverEphemeral,
                                       std::span<const std::uint8_t> ownEphemeralSpki);
  // Adds the three attestation members when there is an attestation.
  static void AddAttestation(AuthParams& params, const std::optional<BinaryAttestation>& attestation);

  // What one message read while waiting for the verdict decides.
  struct Verdict {
    enum class Kind {
      // Not a response: read the next message.
      Skip,
      Authenticated,
      // The handshake failed with Outcome.
      Failed,
    };
    Kind What = Kind::Skip;
    std::string Outcome;
    // The link is revoked for good.
    bool Revokes = false;
  };
  // None stands for a closed connection (or a binary frame that did not
  // open into text). `mayRevoke` is false for a plain frame on a connection
  // that agreed keys: anyone who saw the challenge can write one, so it may
  // end the attempt but never revoke the node for good. The panel's error
  // code is cut to ShownPeerTextBytes.
  static Verdict ReadVerdict(const std::optional<RpcMessage>& message, bool mayRevoke);
};

}  // namespace dravin
