#pragma once
// The WebAuthn assertion check used for every signature of an operator-set
// chain. Bad input of any kind gives false, never an exception.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace dravin {

// Whether an origin (the client data's "origin") is acceptable.
using OriginTest = std::function<bool(std::string_view origin)>;

struct PasskeyAssertion {
  static constexpr std::string_view TypeGet = "webauthn.get";
  static constexpr std::string_view TypeCreate = "webauthn.create";
  static constexpr std::uint8_t FlagUserPresent = 0x01;
  static constexpr std::uint8_t FlagUserVerified = 0x04;
  // Relying-party hash (32), flags (1), signature counter (4).
  static constexpr std::size_t MinAuthenticatorDataSize = 37;

  // The authenticator's signature counter when the assertion holds: the
  // relying party's hash, the flags, the client data (type "webauthn.get")
  // and the DER ECDSA/SHA-256 signature over the authenticator data followed
  // by SHA-256 of the client data JSON. None otherwise.
  static std::optional<std::uint32_t> Verify(std::span<const std::uint8_t> publicKeySpki,
                                             std::span<const std::uint8_t> authenticatorData,
                                             std::span<const std::uint8_t> clientDataJson,
                                             std::span<const std::uint8_t> signature, std::string_view rpId,
                                             std::span<const std::uint8_t> expectedChallenge,
                                             const OriginTest& originTest, bool userVerificationRequired);

  // The client data JSON is an object whose "type" is `expectedType`, whose
  // "origin" passes the test and whose "challenge" is the base64url of the
  // expected challenge. Other members are ignored.
  static bool CheckClientData(std::span<const std::uint8_t> clientDataJson, std::string_view expectedType,
                              std::span<const std::uint8_t> expectedChallenge, const OriginTest& originTest);
};

}  // namespace dravin
