#pragma once
// Builds passkey (WebAuthn) assertions and operator-set chains the way a
// browser and the operators' panel would, with every field open to change so
// that tests can make each check fail on its own.
//
//   TestPasskey alice("cred-alice");
//   OperatorChainBuilder chain;                       // rp "panel.example"
//   chain.Add({.Keys = {&alice}, .Signer = &alice});  // genesis
//   chain.Add({.Keys = {&alice}, .Servers = {serverSpki}, .Signer = &alice});
//   OperatorTrust::VerifyChain(chain.GenesisHash(), chain.Statements());

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dravin/core/signed_statement_dto.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/identity/operator_set.hpp"
#include "dravin/identity/signed_statement.hpp"

namespace dravin::testing {

inline constexpr const char* kTestRpId = "panel.example";
inline constexpr const char* kTestOrigin = "https://panel.example";

// A passkey: a credential id and its P-256 key.
class TestPasskey {
 public:
  explicit TestPasskey(std::string credentialId);

  const std::string& CredentialId() const noexcept { return credentialId_; }
  std::span<const std::uint8_t> Spki() const noexcept { return key_.Spki(); }
  EVP_PKEY* Key() const noexcept { return key_.Key(); }
  OperatorKey AsOperatorKey() const;

  // A DER ECDSA/SHA-256 signature over `data`, as an authenticator makes it.
  std::vector<std::uint8_t> SignDer(std::span<const std::uint8_t> data) const;

 private:
  std::string credentialId_;
  NodeIdentity key_;
};

// What one assertion says. The defaults make a valid "webauthn.get"
// assertion with user presence and verification for kTestRpId/kTestOrigin.
struct AssertionOptions {
  std::string RpId = kTestRpId;  // hashed into the authenticator data
  std::string Origin = kTestOrigin;
  std::string Type = "webauthn.get";
  std::vector<std::uint8_t> Challenge;       // written as base64url
  std::optional<std::string> ChallengeText;  // written as it stands instead
  std::uint8_t Flags = 0x05;                 // user present, user verified
  std::uint32_t SignCount = 0;
  std::vector<std::uint8_t> Extension;       // appended to the authenticator data
  std::optional<std::string> ClientDataJson; // replaces the whole client data
  bool CorruptSignature = false;             // flips a bit of the signed data
};

struct AssertionBytes {
  std::vector<std::uint8_t> AuthenticatorData;
  std::vector<std::uint8_t> ClientDataJson;
  std::vector<std::uint8_t> Signature;  // DER
};

// Relying-party hash, flags and big-endian counter (37 bytes), then `extension`.
std::vector<std::uint8_t> BuildAuthenticatorData(const std::string& rpId, std::uint8_t flags,
                                                 std::uint32_t signCount,
                                                 std::span<const std::uint8_t> extension = {});
// {"type":...,"challenge":...,"origin":...,"crossOrigin":false}
std::string BuildClientDataJson(const std::string& type, const std::string& challenge, const std::string& origin);

AssertionBytes BuildAssertion(const TestPasskey& passkey, const AssertionOptions& options);

// The lines of one statement text.
struct StatementContent {
  std::int64_t Version = 1;
  std::string Previous = "0";
  std::string RpId = kTestRpId;
  std::vector<std::string> Origins = {kTestOrigin};
  std::vector<OperatorKey> Keys;
  std::vector<std::vector<std::uint8_t>> Servers;

  std::string Text() const;
};

// A statement signed by `signer`: the assertion's challenge is SHA-256 of the
// text unless the options set Challenge or ChallengeText.
SignedStatementDto SignStatement(const std::string& statement, const TestPasskey& signer, AssertionOptions options);

// A chain of statements. Each Add follows the chain (next version, prev =
// hash of the last statement, the same relying party and origins) unless the
// step says otherwise; the assertion is made for the signing set's relying
// party and first origin, then passed through Adjust.
class OperatorChainBuilder {
 public:
  struct Step {
    std::vector<const TestPasskey*> Keys;
    std::vector<std::vector<std::uint8_t>> Servers;
    const TestPasskey* Signer = nullptr;
    std::optional<std::string> RpId;
    std::optional<std::vector<std::string>> Origins;
    std::optional<std::int64_t> Version;
    std::optional<std::string> Previous;
    std::function<void(AssertionOptions&)> Adjust;
  };

  explicit OperatorChainBuilder(std::string rpId = kTestRpId, std::vector<std::string> origins = {kTestOrigin});

  OperatorChainBuilder& Add(const Step& step);

  const std::vector<SignedStatementDto>& Dtos() const noexcept { return dtos_; }
  std::vector<SignedStatement> Statements() const;
  // Hash of the first statement.
  std::string GenesisHash() const;
  const std::string& LastHash() const noexcept { return lastHash_; }
  // The panel's answer to the enrollment trust request: the chain as the
  // panel stores it, {"chain":[...]}.
  std::string TrustAnswerJson() const;

 private:
  std::string rpId_;
  std::vector<std::string> origins_;
  std::int64_t version_ = 0;
  std::string lastHash_;
  std::vector<SignedStatementDto> dtos_;
};

}  // namespace dravin::testing
