#include "dravin/link/server_link_authentication.hpp"

#include "dravin/core/base64.hpp"
#include "dravin/core/utf8_prefix.hpp"
#include "dravin/identity/signing_texts.hpp"
#include "dravin/rpc/dravin_rpc_context.hpp"

namespace dravin {
namespace {

// A base64 text that means at least one byte; none otherwise.
std::optional<std::vector<std::uint8_t>> DecodeNonEmpty(const std::optional<std::string>& text) {
  // An empty text is treated like a missing one, so callers have a single failure case to test.
  if (!text || text->empty()) return std::nullopt;
  auto bytes = Base64::Decode(*text);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<ChallengeParams> ServerLinkAuthentication::ReadChallenge(const std::optional<RpcMessage>& message) {
  if (!message || message->Method != ChallengeMethod || !message->Params) return std::nullopt;
  return DravinRpcContext::ChallengeParams.FromValue(*message->Params);
}

std::optional<std::vector<std::uint8_t>> ServerLinkAuthentication::CheckServerProof(const ChallengeParams& challenge,
                                                                                     const IServerVerifier& verifier) {
  auto ephemeral = DecodeNonEmpty(challenge.ServerEphemeral);
  const auto signature = DecodeNonEmpty(challenge.ServerSignature);
  if (!ephemeral || !signature) return std::nullopt;
  // The nonce goes in as the text received, the key and the signature as decoded bytes.
  if (!verifier.Verify(challenge.Nonce, *ephemeral, *signature)) return std::nullopt;
  return ephemeral;
}

AuthParams ServerLinkAuthentication::PlainParams(const NodeIdentity& identity, std::string_view nodeId,
                                                 const ChallengeParams& challenge) {
  AuthParams params;
  params.NodeId = std::string(nodeId);
  params.Signature = Base64::Encode(identity.Sign(SigningTexts::PurposeAuth, {nodeId, challenge.Nonce}));
  return params;
}

AuthParams ServerLinkAuthentication::KeyAgreementParams(const NodeIdentity& identity, std::string_view nodeId,
                                                        const ChallengeParams& challenge,
                                                        std::span<const std::uint8_t> serverEphemeral,
                                                        std::span<const std::uint8_t> ownEphemeralSpki) {
  const std::string serverText = Base64::Encode(serverEphemeral);
  // The same text is signed and sent, so the panel can check the signature against the
  // NodeEphemeral it receives.
  const std::string ownText = Base64::Encode(ownEphemeralSpki);
  AuthParams params;
  params.NodeId = std::string(nodeId);
  params.Signature = Base64::Encode(
      identity.Sign(SigningTexts::PurposeAuthEphemeral, {nodeId, challenge.Nonce, serverText, ownText}));
  params.NodeEphemeral = ownText;
  return params;
}

// These fields are not among the signed texts, so adding them after signing leaves Signature
// unchanged.
void ServerLinkAuthentication::AddAttestation(AuthParams& params, const std::optional<BinaryAttestation>& attestation) {
  if (!attestation) return;
  params.Binary = attestation->Sha256;
  params.Release = attestation->Manifest;
  params.ReleaseSignature = attestation->Signature;
}

ServerLinkAuthentication::Verdict ServerLinkAuthentication::ReadVerdict(const std::optional<RpcMessage>& message,
                                                                         bool mayRevoke) {
  Verdict verdict;
  if (!message) {
    verdict.What = Verdict::Kind::Failed;
    verdict.Outcome = std::string(ClosedDuringAuthentication);
    return verdict;
  }
  if (message->Method == RevokedMethod) {
    verdict.What = Verdict::Kind::Failed;
    verdict.Outcome = std::string(RevokedOutcome);
    verdict.Revokes = mayRevoke;
    return verdict;
  }
  if (!message->IsResponse()) return verdict;
  if (!message->Error) {
    verdict.What = Verdict::Kind::Authenticated;
    return verdict;
  }
  std::string code;
  if (message->Error->Data && message->Error->Data->Code) code = *message->Error->Data->Code;
  verdict.What = Verdict::Kind::Failed;
  verdict.Revokes = mayRevoke && code == NodeDisabledCode;
  verdict.Outcome = std::string(AuthenticationFailedPrefix) + std::string(Utf8Prefix(code, ShownPeerTextBytes));
  return verdict;
}

}  // namespace dravin
