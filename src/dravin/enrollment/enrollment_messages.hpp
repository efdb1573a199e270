#pragma once
// The enrollment requests and the reading of the panel's answers, apart from
// any I/O: what the client sends is built here, and what it makes of each
// answer is decided here.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "dravin/core/error_code.hpp"
#include "dravin/core/json/json_mapping.hpp"
#include "dravin/enrollment/trust_bundle.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/identity/secret_bytes.hpp"

namespace dravin {

// The join request's members, in the order they are sent.
struct JoinRequest {
  std::string JoinToken;
  std::string Name;
  // base64 of the node key's SubjectPublicKeyInfo.
  std::string Pubkey;
  // base64 of SHA-256 of the TLS certificate's SubjectPublicKeyInfo.
  std::string TlsSpki;
  // base64 of the TLS certificate's SubjectPublicKeyInfo.
  std::string TlsPubkey;
  // base64 of the node key's signature over the token's hash and Pubkey.
  std::string Proof;
  std::string NodeVersion;
  // Sent as null when none.
  std::optional<boost::json::value> Meta;

  static constexpr auto JsonMembers = std::make_tuple(
      json::Member("join_token", &JoinRequest::JoinToken), json::Member("name", &JoinRequest::Name),
      json::Member("pubkey", &JoinRequest::Pubkey), json::Member("tls_spki", &JoinRequest::TlsSpki),
      json::Member("tls_pubkey", &JoinRequest::TlsPubkey), json::Member("proof", &JoinRequest::Proof),
      json::Member("node_version", &JoinRequest::NodeVersion), json::Member("meta", &JoinRequest::Meta));
};

struct TrustRequest {
  std::string JoinToken;

  static constexpr auto JsonMembers = std::make_tuple(json::Member("join_token", &TrustRequest::JoinToken));
};

// What a success answer to the join request must carry.
struct JoinAnswer {
  std::string NodeId;
  std::string Status;
};

struct EnrollmentMessages {
  inline static constexpr std::string_view kJoinPath = "/api/agent/v1/enroll";
  inline static constexpr std::string_view kTrustPath = "/api/agent/v1/enroll/trust";

  static bool IsSuccess(unsigned status) noexcept { return status >= 200 && status <= 299; }

  // The proof of key possession: the node key's signature, for enrollment,
  // over the SHA-256 of the token (64 lower-case hex digits) and the base64
  // public key.
  static std::vector<std::uint8_t> SignProof(const NodeIdentity& nodeKey, std::string_view joinToken,
                                             std::string_view pubkeyBase64);

  // Compact JSON bodies; they carry the join token, so they live in wiped
  // buffers and no other copy is left behind. A token, name or version that
  // is not UTF-8 fails with ArgumentException.
  static SecretBytes JoinBody(const JoinRequest& request);
  static SecretBytes TrustBody(std::string_view joinToken);

  // A refused join request: "dravin_internal" and the whole body, unless the
  // body is a JSON object, whose text "code" and text "detail" then replace
  // them; the message is the status, ": " and the detail. The join token is
  // replaced in both wherever it appears (see WithoutToken).
  static DravinError JoinRefusal(unsigned status, std::string_view body, std::string_view joinToken);

  // A success answer's "node_id" and "status", both required as texts, the
  // node id neither empty nor holding a control character; otherwise a
  // "dravin_internal" failure saying what is wrong.
  static Result<JoinAnswer> ReadJoinAnswer(std::string_view body);

  // `text` from the panel with every occurrence of the join token, as typed
  // or as written inside a JSON string of a request, replaced by
  // kTokenPlaceholder: a proxy's error page may echo the request it got.
  static std::string WithoutToken(std::string_view text, std::string_view joinToken);
  inline static constexpr std::string_view kTokenPlaceholder = "<join token>";

  // The trust answer checked against the pinned genesis and the owners: the
  // bundle as received, or the refusal.
  static Result<TrustBundle> CheckTrustAnswer(unsigned status, std::string_view body, std::string_view genesis,
                                              std::span<const std::string> controllers);

  // "refusing to enroll: " + text, as "dravin_proof_invalid".
  static DravinError Refuse(std::string_view text);
};

}  // namespace dravin
