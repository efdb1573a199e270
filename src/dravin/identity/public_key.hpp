#pragma once
// DER SubjectPublicKeyInfo in and out of OpenSSL key objects.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dravin/identity/openssl_handles.hpp"

namespace dravin {

struct PublicKey {
  // Imports a DER SubjectPublicKeyInfo; trailing bytes are refused. Fails
  // with CryptographicException.
  static UniquePkey FromSpki(std::span<const std::uint8_t> spki);
  // The same, but any failure (also a key that is not EC) gives null and
  // leaves no error behind.
  static UniquePkey TryFromEcSpki(std::span<const std::uint8_t> spki) noexcept;

  // The DER SubjectPublicKeyInfo of a key's public half.
  static std::vector<std::uint8_t> ToSpki(const EVP_PKEY* key);

  // The name of an EC key's curve ("prime256v1"); empty for other keys.
  static std::string CurveName(const EVP_PKEY* key);

  // Fails unless `peer` is an EC key on the same curve as `own`.
  static void RequireSameCurve(const EVP_PKEY* own, const EVP_PKEY* peer);
};

}  // namespace dravin
