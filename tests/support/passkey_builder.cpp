/*
 * Produces signed passkey assertions and chains of signed operator statements for tests.
 * BuildAssertion joins authenticator data and client data and signs them with the passkey;
 * SignStatement wraps that around a statement text, using the text's hash as the default
 * challenge. OperatorChainBuilder calls it once per step and carries version, last hash, relying
 * party and origins over to the next, so the order of Add calls decides the chain.
 */
#include "support/passkey_builder.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <stdexcept>

#include "dravin/core/base64.hpp"
#include "dravin/core/json/json_mapping.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/ecdsa_signature.hpp"
#include "dravin/identity/operator_trust.hpp"

namespace dravin::testing {

TestPasskey::TestPasskey(std::string credentialId)
    : credentialId_(std::move(credentialId)), key_(NodeIdentity::Create()) {}

OperatorKey TestPasskey::AsOperatorKey() const {
  return OperatorKey{credentialId_, std::vector<std::uint8_t>(Spki().begin(), Spki().end())};
}

std::vector<std::uint8_t> TestPasskey::SignDer(std::span<const std::uint8_t> data) const {
  return EcdsaSignature::SignDer(key_.Key(), data);
}

std::vector<std::uint8_t> BuildAuthenticatorData(const std::string& rpId, std::uint8_t flags, std::uint32_t signCount,
                                                 std::span<const std::uint8_t> extension) {
  const auto rpHash = Crypto::Sha256(rpId);
  std::vector<std::uint8_t> data(rpHash.begin(), rpHash.end());
  data.push_back(flags);
  // Highest byte first: a count of 258 is written as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(signCount >> shift));
  data.insert(data.end(), extension.begin(), extension.end());
  return data;
}

std::string BuildClientDataJson(const std::string& type, const std::string& challenge, const std::string& origin) {
  // The object serialises its members in insertion order, so the order of these assignments fixes
  // the text.
  boost::json::object object;
  object["type"] = type;
  object["challenge"] = challenge;
  object["origin"] = origin;
  object["crossOrigin"] = false;
  return boost::json::serialize(object);
}

AssertionBytes BuildAssertion(const TestPasskey& passkey, const AssertionOptions& options) {
  AssertionBytes out;
  out.AuthenticatorData = BuildAuthenticatorData(options.RpId, options.Flags, options.SignCount, options.Extension);
  // A full ClientDataJson replaces everything, so Type, Origin and both challenge fields then have
  // no effect. Otherwise ChallengeText goes in unencoded, ahead of Challenge.
  const std::string clientData =
      options.ClientDataJson
          ? *options.ClientDataJson
          : BuildClientDataJson(options.Type, options.ChallengeText.value_or(Base64::EncodeUrl(options.Challenge)),
                                options.Origin);
  out.ClientDataJson.assign(clientData.begin(), clientData.end());
  const auto clientHash = Crypto::Sha256(out.ClientDataJson);
  // WebAuthn signs the authenticator data followed by the SHA-256 of the client data, not the
  // client data itself.
  std::vector<std::uint8_t> signedData = out.AuthenticatorData;
  signedData.insert(signedData.end(), clientHash.begin(), clientHash.end());
  // Only this copy changes, so the assertion still carries the true authenticator data and a
  // well-formed signature, made over other bytes.
  if (options.CorruptSignature) signedData[0] ^= 0x01;
  out.Signature = passkey.SignDer(signedData);
  return out;
}

// This exact text is hashed and signed, so line order, separators and the absent final newline all
// count. Without origins the "origins=" line remains, empty; without keys or servers their lines
// are left out.
std::string StatementContent::Text() const {
  std::string text(OperatorTrust::Header);
  text += "\nversion=" + std::to_string(Version);
  text += "\nprev=" + Previous;
  text += "\nrp=" + RpId;
  text += "\norigins=";
  for (std::size_t i = 0; i < Origins.size(); ++i) {
    if (i > 0) text += ',';
    text += Origins[i];
  }
  for (const auto& key : Keys) text += "\nkey=" + key.CredentialId + ":" + Base64::Encode(key.PublicKeySpki);
  for (const auto& server : Servers) text += "\nserver=" + Base64::Encode(server);
  return text;
}

SignedStatementDto SignStatement(const std::string& statement, const TestPasskey& signer, AssertionOptions options) {
  // An empty Challenge counts as not set. A test that wants an empty one on the wire sets
  // ChallengeText to an empty string, which BuildAssertion prefers.
  if (options.Challenge.empty()) {
    const auto challenge = Crypto::Sha256(statement);
    options.Challenge.assign(challenge.begin(), challenge.end());
  }
  const AssertionBytes assertion = BuildAssertion(signer, options);
  SignedStatementDto dto;
  dto.Statement = statement;
  dto.CredentialId = signer.CredentialId();
  dto.AuthenticatorData = Base64::EncodeUrl(assertion.AuthenticatorData);
  dto.ClientDataJson = Base64::EncodeUrl(assertion.ClientDataJson);
  dto.Signature = Base64::EncodeUrl(assertion.Signature);
  return dto;
}

OperatorChainBuilder::OperatorChainBuilder(std::string rpId, std::vector<std::string> origins)
    : rpId_(std::move(rpId)), origins_(std::move(origins)) {}

OperatorChainBuilder& OperatorChainBuilder::Add(const Step& step) {
  // Checked before anything changes, so a refused step leaves the chain as it was.
  if (step.Signer == nullptr) throw std::invalid_argument("a chain step needs a signer");
  StatementContent content;
  // The genesis gets 1, as version_ starts at 0. An explicit version shifts what follows: after a
  // step with 5, the next default is 6.
  content.Version = step.Version.value_or(version_ + 1);
  content.Previous = step.Previous.value_or(dtos_.empty() ? std::string("0") : lastHash_);
  content.RpId = step.RpId.value_or(rpId_);
  content.Origins = step.Origins.value_or(origins_);
  for (const TestPasskey* key : step.Keys) content.Keys.push_back(key->AsOperatorKey());
  content.Servers = step.Servers;
  const std::string text = content.Text();

  // The genesis is signed under its own relying party and origins, every
  // later statement under those of the set before it.
  AssertionOptions options;
  options.RpId = dtos_.empty() ? content.RpId : rpId_;
  const auto& signerOrigins = dtos_.empty() ? content.Origins : origins_;
  // With no origins the assertion gets an empty one, as front() on an empty vector is undefined.
  options.Origin = signerOrigins.empty() ? std::string() : signerOrigins.front();
  // Runs after the defaults are set so that it can override any of them, and before signing so
  // that the signature covers its changes.
  if (step.Adjust) step.Adjust(options);
  dtos_.push_back(SignStatement(text, *step.Signer, options));

  // Updated only after signing, because the options above need the previous set's relying party
  // and origins. Overridden values are adopted too, so later steps build on them.
  version_ = content.Version;
  lastHash_ = OperatorTrust::StatementHash(text);
  rpId_ = content.RpId;
  origins_ = content.Origins;
  return *this;
}

std::vector<SignedStatement> OperatorChainBuilder::Statements() const {
  std::vector<SignedStatement> statements;
  for (const auto& dto : dtos_) statements.push_back(StatementMapping::ToSignedStatement(dto));
  return statements;
}

std::string OperatorChainBuilder::GenesisHash() const {
  // Empty while the chain has no statement.
  return dtos_.empty() ? std::string() : OperatorTrust::StatementHash(*dtos_.front().Statement);
}

std::string OperatorChainBuilder::TrustAnswerJson() const {
  std::string body = R"({"chain":[)";
  for (std::size_t i = 0; i < dtos_.size(); ++i) {
    if (i > 0) body += ",";
    body += dravin::json::Write(dtos_[i]);
  }
  return body + "]}";
}

}  // namespace dravin::testing
