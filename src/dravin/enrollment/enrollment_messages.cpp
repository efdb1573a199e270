#include "dravin/enrollment/enrollment_messages.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_reader.hpp"
#include "dravin/core/json/json_writer.hpp"
#include "dravin/enrollment/utf8_text.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/operator_trust.hpp"
#include "dravin/identity/signed_statement.hpp"
#include "dravin/identity/signing_texts.hpp"

namespace dravin {
namespace {

constexpr std::string_view kRefusePrefix = "refusing to enroll: ";
constexpr std::string_view kTrustRefused = ": the panel would not give the trust chain";
constexpr std::string_view kNoTrustRoot = "the panel has no operator trust root set up";
constexpr std::string_view kGenesisMismatch =
    "the panel's operator set does not match the pinned genesis fingerprint (wrong panel, or the panel was "
    "tampered with)";
constexpr std::string_view kOwnerNotInSet = "an owner passkey in the install command is not in the operator set";
constexpr std::string_view kTrustNotJson = "the panel's trust answer is not a trust bundle: ";
constexpr std::string_view kJoinNotJson = "the panel's answer is not a JSON object: ";
constexpr std::string_view kJoinMissing = "the panel's answer has no text ";
constexpr std::string_view kNodeIdEmpty = "the panel's answer has an empty \"node_id\"";
constexpr std::string_view kNodeIdControls = "the panel's answer has a \"node_id\" with control characters";

constexpr std::string_view kCannotWrite = "cannot write the request: ";
constexpr std::string_view kTokenNotUtf8 = "the join token is not valid UTF-8";
constexpr std::string_view kNameNotUtf8 = "the node name is not valid UTF-8";
constexpr std::string_view kVersionNotUtf8 = "the node version is not valid UTF-8";

constexpr std::string_view kCodeMember = "code";
constexpr std::string_view kDetailMember = "detail";
constexpr std::string_view kNodeIdMember = "node_id";
constexpr std::string_view kStatusMember = "status";

// Writes into a buffer sized beforehand, so that no reallocation leaves a
// copy of the token in freed memory, then moves it into wiped storage.
template <class T>
SecretBytes WriteSecret(const T& request, std::size_t textBytes) {
  std::string text;
  // Every character escaped at most six-fold, plus the punctuation.
  text.reserve(textBytes * 6 + 512);
  try {
    json::WriteTo(text, request, json::Nulls::Write);
  } catch (const JsonException& e) {
    // The text may already hold the token when writing fails partway, so it is wiped before the
    // exception leaves.
    OPENSSL_cleanse(text.data(), text.size());
    throw JsonException(std::string(kCannotWrite) + e.what());
  }
  SecretBytes secret(Crypto::AsBytes(text));
  OPENSSL_cleanse(text.data(), text.size());
  return secret;
}

// Null both for a missing member and for one that is not text. The pointer leads into `object`, so
// the document must outlive its use.
const boost::json::string* TextMember(const boost::json::object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value != nullptr ? value->if_string() : nullptr;
}

}  // namespace

std::vector<std::uint8_t> EnrollmentMessages::SignProof(const NodeIdentity& nodeKey, std::string_view joinToken,
                                                        std::string_view pubkeyBase64) {
  // The token enters the signature as its hash. The order, hash first and then key, is part of
  // what is signed, so a verifier has to rebuild the same.
  const std::string tokenHash = Crypto::Sha256Hex(joinToken);
  return nodeKey.Sign(SigningTexts::PurposeEnroll, {tokenHash, pubkeyBase64});
}

SecretBytes EnrollmentMessages::JoinBody(const JoinRequest& request) {
  if (!IsValidUtf8(request.JoinToken)) throw ArgumentException(std::string(kTokenNotUtf8));
  if (!IsValidUtf8(request.Name)) throw ArgumentException(std::string(kNameNotUtf8));
  if (!IsValidUtf8(request.NodeVersion)) throw ArgumentException(std::string(kVersionNotUtf8));
  // Written here just to learn its length for the buffer; WriteSecret writes it again in its
  // place. A missing meta adds nothing, as the spare 512 bytes take its null.
  const std::string meta = request.Meta ? json::Write(*request.Meta) : std::string();
  const std::size_t size = request.JoinToken.size() + request.Name.size() + request.Pubkey.size() +
                           request.TlsSpki.size() + request.TlsPubkey.size() + request.Proof.size() +
                           request.NodeVersion.size() + meta.size();
  return WriteSecret(request, size);
}

SecretBytes EnrollmentMessages::TrustBody(std::string_view joinToken) {
  if (!IsValidUtf8(joinToken)) throw ArgumentException(std::string(kTokenNotUtf8));
  TrustRequest request;
  request.JoinToken = std::string(joinToken);
  SecretBytes body = WriteSecret(request, joinToken.size());
  OPENSSL_cleanse(request.JoinToken.data(), request.JoinToken.size());
  return body;
}

DravinError EnrollmentMessages::JoinRefusal(unsigned status, std::string_view body, std::string_view joinToken) {
  ErrorCode code = ErrorCode::Internal;
  std::string_view detail = body;
  boost::json::value document;
  try {
    document = json::Parse(body);
  } catch (const JsonException&) {
    // Not JSON: the body itself is the detail.
  }
  if (const auto* object = document.if_object()) {
    if (const auto* text = TextMember(*object, kCodeMember)) code = ErrorCode(WithoutToken(*text, joinToken));
    if (const auto* text = TextMember(*object, kDetailMember)) detail = *text;
  }
  return DravinError(std::move(code), std::to_string(status) + ": " + WithoutToken(detail, joinToken));
}

std::string EnrollmentMessages::WithoutToken(std::string_view text, std::string_view joinToken) {
  if (joinToken.empty()) return std::string(text);
  // The token as the request carried it: the writer escapes quotes,
  // backslashes and everything beyond printable ASCII.
  std::string written;
  written.reserve(joinToken.size() * 6 + 2);
  json::JsonWriter::AppendString(written, joinToken);
  const std::string_view escaped = std::string_view(written).substr(1, written.size() - 2);

  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t at = std::min(text.find(joinToken), text.find(escaped));
    out += text.substr(0, at);
    if (at == std::string_view::npos) break;
    // Where both forms start, the longer one is the whole echo.
    const std::size_t length = text.compare(at, escaped.size(), escaped) == 0 ? escaped.size() : joinToken.size();
    out += kTokenPlaceholder;
    text.remove_prefix(at + length);
  }
  OPENSSL_cleanse(written.data(), written.size());
  return out;
}

Result<JoinAnswer> EnrollmentMessages::ReadJoinAnswer(std::string_view body) {
  boost::json::value document;
  try {
    document = json::Parse(body);
  } catch (const JsonException& e) {
    return Result<JoinAnswer>::Fail(ErrorCode::Internal, std::string(kJoinNotJson) + e.what());
  }
  const auto* object = document.if_object();
  if (object == nullptr) {
    return Result<JoinAnswer>::Fail(ErrorCode::Internal,
                                    std::string(kJoinNotJson) + "got " + std::string(json::KindText(document)));
  }
  const auto* nodeId = TextMember(*object, kNodeIdMember);
  if (nodeId == nullptr) {
    return Result<JoinAnswer>::Fail(ErrorCode::Internal, std::string(kJoinMissing) + "\"node_id\"");
  }
  // The node could not start with such an identity, and the panel has
  // already registered the node: say so before a file is written.
  if (nodeId->empty()) return Result<JoinAnswer>::Fail(ErrorCode::Internal, std::string(kNodeIdEmpty));
  if (HasControlCharacters(*nodeId)) {
    return Result<JoinAnswer>::Fail(ErrorCode::Internal, std::string(kNodeIdControls));
  }
  const auto* status = TextMember(*object, kStatusMember);
  if (status == nullptr) {
    return Result<JoinAnswer>::Fail(ErrorCode::Internal, std::string(kJoinMissing) + "\"status\"");
  }
  return Result<JoinAnswer>::Ok(JoinAnswer{std::string(*nodeId), std::string(*status)});
}

Result<TrustBundle> EnrollmentMessages::CheckTrustAnswer(unsigned status, std::string_view body,
                                                         std::string_view genesis,
                                                         std::span<const std::string> controllers) {
  if (!IsSuccess(status)) {
    return Result<TrustBundle>::Fail(ErrorCode::JoinTokenInvalid, std::to_string(status) + std::string(kTrustRefused));
  }
  std::optional<TrustBundle> bundle;
  try {
    bundle = TrustBundleContext::Read(body);
  } catch (const JsonException& e) {
    return Result<TrustBundle>::Fail(ErrorCode::Internal, std::string(kTrustNotJson) + e.what());
  }
  // Covers a body that reads as no bundle, one without a chain and one with an empty chain. In all
  // three there is nothing to compare with the pin, so the message differs from that of a
  // mismatch.
  if (!bundle || !bundle->Chain || bundle->Chain->empty()) return Result<TrustBundle>::Fail(Refuse(kNoTrustRoot));

  std::vector<SignedStatement> statements;
  statements.reserve(bundle->Chain->size());
  for (const auto& dto : *bundle->Chain) statements.push_back(StatementMapping::ToSignedStatement(dto));
  // The operator set comes out of the chain's check against the pinned fingerprint, so the owners
  // below are looked up in that result and not in the answer as received. The statements keep the
  // order they came in.
  const std::optional<OperatorSet> set = OperatorTrust::VerifyChain(genesis, statements);
  if (!set) return Result<TrustBundle>::Fail(Refuse(kGenesisMismatch));

  // One unknown id is enough to refuse, and ids must match exactly. An empty list would pass this
  // loop; EnrollAsync turns that case away before it asks for the bundle.
  for (const auto& controller : controllers) {
    const bool known = std::any_of(set->Keys.begin(), set->Keys.end(),
                                   [&](const OperatorKey& key) { return key.CredentialId == controller; });
    if (!known) return Result<TrustBundle>::Fail(Refuse(kOwnerNotInSet));
  }
  return Result<TrustBundle>::Ok(std::move(*bundle));
}

DravinError EnrollmentMessages::Refuse(std::string_view text) {
  return DravinError(ErrorCode::ProofInvalid, std::string(kRefusePrefix) + std::string(text));
}

}  // namespace dravin
