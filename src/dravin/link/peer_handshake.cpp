/*
 * Turns the agent's challenge into a signed authentication request, then accepts the answer only
 * if it names the session derived here. OnChallenge has to succeed before OnAnswer, because it
 * fills credentials_, which OnAnswer compares with the agent's session id and returns. Both read
 * their frame through TextMessage, so a missing frame and a Binary one end in the same refusal.
 */
#include "dravin/link/peer_handshake.hpp"

#include "dravin/core/base64.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/hex.hpp"
#include "dravin/rpc/dravin_rpc_context.hpp"
#include "dravin/identity/signing_texts.hpp"

namespace dravin {
namespace {

std::vector<std::uint8_t> DecodeField(const std::string& text, std::string_view name) {
  auto bytes = Base64::Decode(text);
  if (!bytes) throw FormatException("the agent's challenge has a " + std::string(name) + " that is not base64");
  return std::move(*bytes);
}

// A Text frame read as one message; none for no frame or a Binary one.
std::optional<RpcMessage> TextMessage(const std::optional<RpcFrame>& frame) {
  // The kind is tested first, so a Binary payload never reaches the JSON parser.
  if (!frame || frame->Kind() != FrameKind::Text) return std::nullopt;
  return RpcMessage::Parse(frame->AsText());
}

}  // namespace

PeerHandshake::PeerHandshake(const NodeIdentity& identity, std::string nodeId, std::string version)
    : identity_(identity),
      nodeId_(std::move(nodeId)),
      version_(std::move(version)),
      ephemeral_(EphemeralKey::Create()) {}

RpcFrame PeerHandshake::OnChallenge(const std::optional<RpcFrame>& frame) {
  const auto message = TextMessage(frame);
  if (!message || message->Method != ChallengeMethod || !message->Params) {
    throw InvalidOperationException(std::string(NoChallengeMessage));
  }
  const PeerChallengeParams challenge = PeerRpcContext::PeerChallengeParams.FromValue(*message->Params);

  const auto nonce = DecodeField(challenge.Nonce, "nonce");
  const auto agentKey = DecodeField(challenge.EcdhPublicKey, "ecdh_pub");
  // Dialer's key first, listener's second, on both sides.
  credentials_ = ephemeral_.DeriveSession(agentKey, nonce, ephemeral_.Spki(), agentKey);

  // Encoded once: the text that is signed is also the text sent as ecdh_pub.
  const std::string ownKey = Base64::Encode(ephemeral_.Spki());
  // The order of the texts is part of what is signed: node id, nonce, our key, the agent's key.
  const auto signature = identity_.Sign(SigningTexts::PurposePeer,
                                        {nodeId_, challenge.Nonce, ownKey, challenge.EcdhPublicKey});
  PeerAuthParams auth;
  auth.PeerId = nodeId_;
  auth.EcdhPublicKey = ownKey;
  auth.Signature = Base64::Encode(signature);
  auth.Version = version_;
  const RpcMessage request =
      RpcMessage::Request(AuthRequestId, std::string(AuthMethod), auth, PeerRpcContext::PeerAuthParams);
  return RpcFrame::Text(request.ToJson());
}

SessionCredentials PeerHandshake::OnAnswer(const std::optional<RpcFrame>& frame) {
  // Also refuses when OnChallenge threw before a session was derived, since credentials_ is then
  // still empty.
  if (!credentials_) throw InvalidOperationException("the peer handshake has no challenge yet");
  const auto message = TextMessage(frame);
  if (!message || message->Error) {
    std::string text(AuthFailedPrefix);
    // message may be empty in this branch, hence the guard; without a code the text ends right
    // after the prefix.
    if (message && message->Error->Data && message->Error->Data->Code) text += *message->Error->Data->Code;
    throw InvalidOperationException(text);
  }
  // A JSON null counts as no result, just like an absent member.
  if (!message->Result || message->Result->is_null()) throw InvalidOperationException(std::string(NoResultMessage));
  const PeerAuthResult result = PeerRpcContext::PeerAuthResult.FromValue(*message->Result);
  if (result.SessionId != SessionIdText(*credentials_)) {
    throw InvalidOperationException(std::string(SessionMismatchMessage));
  }
  return *credentials_;
}

std::string PeerHandshake::SessionIdText(const SessionCredentials& credentials) {
  return Hex::Encode(credentials.SessionId());
}

}  // namespace dravin
