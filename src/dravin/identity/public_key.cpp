/*
 * Converts between DER SubjectPublicKeyInfo bytes and OpenSSL keys and compares the curves of EC
 * keys. TryFromEcSpki builds on FromSpki and turns its exceptions into null, while
 * RequireSameCurve rests on CurveName, whose empty result means that no EC curve name could be
 * read.
 */
#include "dravin/identity/public_key.hpp"

#include <openssl/core_names.h>

#include <array>
#include <climits>

#include "dravin/core/errors.hpp"

namespace dravin {

UniquePkey PublicKey::FromSpki(std::span<const std::uint8_t> spki) {
  if (spki.empty() || spki.size() > static_cast<std::size_t>(LONG_MAX)) {
    throw CryptographicException("a public key must be a DER SubjectPublicKeyInfo: no bytes given");
  }
  const unsigned char* cursor = spki.data();
  UniquePkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
  if (!key) ThrowOpenSslError("not a DER SubjectPublicKeyInfo");
  // d2i_PUBKEY moves the cursor past what it parsed, so a cursor short of the end means extra
  // bytes.
  if (cursor != spki.data() + spki.size()) {
    throw CryptographicException("not a DER SubjectPublicKeyInfo: trailing bytes after the key");
  }
  return key;
}

UniquePkey PublicKey::TryFromEcSpki(std::span<const std::uint8_t> spki) noexcept {
  try {
    UniquePkey key = FromSpki(spki);
    if (EVP_PKEY_is_a(key.get(), "EC") != 1) return nullptr;
    return key;
  } catch (...) {
    // OpenSSL's error queue belongs to the thread; entries left there could be blamed on a later,
    // unrelated call.
    ClearOpenSslErrors();
    return nullptr;
  }
}

std::vector<std::uint8_t> PublicKey::ToSpki(const EVP_PKEY* key) {
  // With a null output this call just measures. The second call advances the pointer it is given,
  // hence the separate cursor.
  const int length = i2d_PUBKEY(key, nullptr);
  CheckOpenSsl(length, "encode the public key");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  unsigned char* cursor = out.data();
  CheckOpenSsl(i2d_PUBKEY(key, &cursor), "encode the public key");
  return out;
}

std::string PublicKey::CurveName(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC") != 1) return {};
  std::array<char, 80> name{};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name.data(), name.size(), &length) != 1) {
    ClearOpenSslErrors();
    return {};
  }
  return std::string(name.data(), length);
}

void PublicKey::RequireSameCurve(const EVP_PKEY* own, const EVP_PKEY* peer) {
  const std::string ownCurve = CurveName(own);
  const std::string peerCurve = CurveName(peer);
  // Tested before the comparison: two keys that are not EC both have an empty name and would
  // otherwise pass as equal.
  if (peerCurve.empty()) throw CryptographicException("the peer's public key is not an EC key");
  if (peerCurve != ownCurve) {
    throw CryptographicException("the peer's public key is on curve " + peerCurve + ", not " + ownCurve);
  }
}

}  // namespace dravin
