#pragma once
// The one-use ECDH P-256 key of a single handshake. It agrees a raw secret
// with the other side's ephemeral key and derives the session credentials of
// a peer link from it.

#include <cstdint>
#include <span>
#include <vector>

#include "dravin/identity/openssl_handles.hpp"
#include "dravin/identity/secret_bytes.hpp"
#include "dravin/identity/session_credentials.hpp"

namespace dravin {

class EphemeralKey {
 public:
  // A fresh key pair on P-256 (named curve).
  static EphemeralKey Create();

  EphemeralKey(EphemeralKey&&) noexcept = default;
  EphemeralKey& operator=(EphemeralKey&&) noexcept = default;
  EphemeralKey(const EphemeralKey&) = delete;
  EphemeralKey& operator=(const EphemeralKey&) = delete;

  EVP_PKEY* Key() const noexcept { return key_.get(); }
  // DER SubjectPublicKeyInfo of the public key, as sent to the other side.
  std::span<const std::uint8_t> Spki() const noexcept { return spki_; }

  // The raw ECDH secret (x coordinate, big-endian, 32 bytes). Fails with
  // CryptographicException for a peer key that is not a P-256 public key.
  SecretBytes SharedSecret(std::span<const std::uint8_t> peerSpki) const;

  // HKDF-SHA256 over the agreement: salt as given (none when empty), info =
  // session label, SHA-256(first), SHA-256(second); 40 bytes: the 8-byte
  // session id, then the 32-byte key.
  SessionCredentials DeriveSession(std::span<const std::uint8_t> peerSpki, std::span<const std::uint8_t> salt,
                                   std::span<const std::uint8_t> first,
                                   std::span<const std::uint8_t> second) const;

  // Releases the key; later use fails with ObjectDisposedException.
  void Dispose() noexcept { key_.reset(); }

 private:
  explicit EphemeralKey(UniquePkey key);
  EVP_PKEY* RequireKey() const;

  UniquePkey key_;
  std::vector<std::uint8_t> spki_;
};

}  // namespace dravin
