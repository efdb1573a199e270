#pragma once
// The dialer's half of the two-message peer handshake, free of I/O: it reads
// the agent's challenge, makes the signed authentication request, and checks
// the agent's answer against the session both sides derived. The connector
// moves the frames; everything it decides on them is here.
//
//   agent -> dialer  "dravin.peer.challenge" {nonce, ecdh_pub}
//   dialer -> agent  "dravin.peer.auth" (id 1) {peer_id, ecdh_pub, signature, version}
//   agent -> dialer  result {session_id}
//
// The signature covers the challenge texts exactly as they came (their
// base64), while the session is derived from their decoded bytes.

#include <optional>
#include <string>
#include <string_view>

#include "dravin/identity/ephemeral_key.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/identity/session_credentials.hpp"
#include "dravin/rpc/framework_records.hpp"
#include "dravin/rpc/rpc_message.hpp"

namespace dravin {

class PeerHandshake {
 public:
  static constexpr std::string_view ChallengeMethod = "dravin.peer.challenge";
  static constexpr std::string_view AuthMethod = "dravin.peer.auth";
  static constexpr std::int64_t AuthRequestId = 1;

  static constexpr std::string_view NoChallengeMessage = "the agent did not send a challenge";
  // Followed by the error code the agent put in its error data, if any.
  static constexpr std::string_view AuthFailedPrefix = "peer authentication failed: ";
  static constexpr std::string_view NoResultMessage = "the agent's answer to the authentication carries no result";
  static constexpr std::string_view SessionMismatchMessage =
      "session id mismatch: the key agreement did not produce the same credentials";

  // `identity` signs the proof and must outlive the handshake. A fresh
  // ephemeral key is made for this handshake alone and released with it.
  PeerHandshake(const NodeIdentity& identity, std::string nodeId, std::string version);

  PeerHandshake(const PeerHandshake&) = delete;
  PeerHandshake& operator=(const PeerHandshake&) = delete;

  // The agent's first frame (none when the link ended). Returns the
  // authentication request to send.
  //   InvalidOperationException NoChallengeMessage: no frame, a Binary
  //     frame, another method (compared exactly) or no params;
  //   JsonException: the text or the params do not read;
  //   FormatException: nonce or ecdh_pub is not base64;
  //   CryptographicException: ecdh_pub is not a P-256 public key.
  // The session is derived here already, so that no proof is signed for a
  // challenge whose key cannot be used.
  RpcFrame OnChallenge(const std::optional<RpcFrame>& frame);

  // The agent's answer (none when the link ended). Returns the session.
  //   InvalidOperationException AuthFailedPrefix + code: no frame, a Binary
  //     frame or an error answer;
  //   InvalidOperationException NoResultMessage: no result;
  //   InvalidOperationException SessionMismatchMessage: another session id
  //     than the lower-case hex of ours;
  //   JsonException: the text or the result do not read.
  SessionCredentials OnAnswer(const std::optional<RpcFrame>& frame);

  // The session id as the agent must echo it: 16 lower-case hex digits.
  static std::string SessionIdText(const SessionCredentials& credentials);

 private:
  const NodeIdentity& identity_;
  std::string nodeId_;
  std::string version_;
  EphemeralKey ephemeral_;
  std::optional<SessionCredentials> credentials_;
};

}  // namespace dravin
