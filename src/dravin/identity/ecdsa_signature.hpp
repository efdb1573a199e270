#pragma once
// ECDSA with SHA-256 in the two signature forms the node meets: DER (RFC 3279,
// what OpenSSL and passkeys produce) and IEEE P1363 (r followed by s, each
// left-padded to the size of the curve's order: 64 bytes for P-256).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dravin/identity/openssl_handles.hpp"

namespace dravin {

struct EcdsaSignature {
  // Bytes of r (and of s) in the P1363 form for this key's curve.
  static std::size_t ScalarSize(const EVP_PKEY* key);

  // A randomized DER signature over SHA-256 of `data`.
  static std::vector<std::uint8_t> SignDer(EVP_PKEY* key, std::span<const std::uint8_t> data);
  // A randomized P1363 signature over SHA-256 of `data`.
  static std::vector<std::uint8_t> SignP1363(EVP_PKEY* key, std::span<const std::uint8_t> data);

  // Form conversions. DerToP1363 fails with CryptographicException on a
  // malformed signature or one whose r or s does not fit; P1363ToDer gives
  // none for an empty or odd-length input.
  static std::vector<std::uint8_t> DerToP1363(std::span<const std::uint8_t> der, std::size_t scalarSize);
  static std::optional<std::vector<std::uint8_t>> P1363ToDer(std::span<const std::uint8_t> p1363);

  // True for a valid signature; an unusable key or signature gives false.
  static bool VerifyDer(EVP_PKEY* key, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> signature) noexcept;
  static bool VerifyP1363(EVP_PKEY* key, std::span<const std::uint8_t> data,
                          std::span<const std::uint8_t> signature) noexcept;
  // The same with the key given as a DER SubjectPublicKeyInfo of an EC key.
  static bool VerifyDer(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> signature) noexcept;
  static bool VerifyP1363(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> data,
                          std::span<const std::uint8_t> signature) noexcept;
};

}  // namespace dravin
