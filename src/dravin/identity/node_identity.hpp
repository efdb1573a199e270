#pragma once
// A node's long-lived ECDSA key with its public key: signs domain-tagged
// texts, agrees raw ECDH secrets and derives the knock key shared with one
// agent. Immutable once made; any number of tasks may use it at once, also
// while one of them disposes it.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravin/identity/openssl_handles.hpp"
#include "dravin/identity/secret_bytes.hpp"

namespace dravin {

class NodeIdentity {
 public:
  static constexpr std::size_t KnockKeySize = 32;
  static constexpr std::size_t KnockTokenSize = 32;
  static constexpr std::int64_t KnockStepMs = 30000;
  using KnockToken = std::array<std::uint8_t, KnockTokenSize>;

  // Imports an unencrypted DER PKCS#8 PrivateKeyInfo holding an EC private
  // key (not SEC1, not PEM). Fails with CryptographicException.
  static NodeIdentity FromPkcs8(std::span<const std::uint8_t> pkcs8);
  // A fresh P-256 key.
  static NodeIdentity Create();

  NodeIdentity(NodeIdentity&&) noexcept = default;
  NodeIdentity& operator=(NodeIdentity&&) noexcept = default;
  NodeIdentity(const NodeIdentity&) = delete;
  NodeIdentity& operator=(const NodeIdentity&) = delete;

  // The private key, for handing to TLS (which takes a reference of its
  // own); null after Dispose.
  EVP_PKEY* Key() const noexcept;
  // DER SubjectPublicKeyInfo of the public key.
  std::span<const std::uint8_t> Spki() const noexcept { return spki_; }

  // The key as an unencrypted DER PKCS#8 PrivateKeyInfo.
  SecretBytes ExportPkcs8() const;
  static SecretBytes ExportPkcs8(const EVP_PKEY* key);

  // Prefix, purpose word, separator, then the parts joined by the separator
  // ("dravin-1|auth|node-7|nonce"); with no parts the text ends with the
  // separator.
  static std::string FormatTag(std::string_view purpose, std::initializer_list<std::string_view> parts);
  static std::string FormatTag(std::string_view purpose, std::span<const std::string> parts);

  // ECDSA with SHA-256 over FormatTag(purpose, parts), in the P1363 form
  // (64 bytes for P-256). Randomized.
  std::vector<std::uint8_t> Sign(std::string_view purpose, std::initializer_list<std::string_view> parts) const;
  std::vector<std::uint8_t> Sign(std::string_view purpose, std::span<const std::string> parts) const;

  // Checks a P1363 signature made by Sign; what the panel and the agents do.
  static bool Verify(std::span<const std::uint8_t> spki, std::string_view purpose,
                     std::initializer_list<std::string_view> parts, std::span<const std::uint8_t> signature);

  // The raw ECDH secret with the peer's public key: the shared point's x
  // coordinate, big-endian, unhashed (32 bytes on P-256). Fails with
  // CryptographicException for a peer key that is not EC on this curve.
  SecretBytes SharedSecret(std::span<const std::uint8_t> peerSpki) const;

  // The 32-byte knock key shared with the peer; the same on both sides.
  SecretBytes DeriveKnockKey(std::span<const std::uint8_t> peerSpki) const;

  // A knock token for the current 30-second step: 16 random bytes, then the
  // first 16 bytes of HMAC-SHA256(knock key, step as big-endian i64 || the
  // random bytes).
  static KnockToken CreateKnockToken(std::span<const std::uint8_t> knockKey, std::int64_t unixTimeMs);
  // The mac half of a token for the given step and random half; what the
  // receiving agent recomputes.
  static std::array<std::uint8_t, 16> KnockMac(std::span<const std::uint8_t> knockKey, std::int64_t step,
                                               std::span<const std::uint8_t, 16> random);

  // SHA-256 of a certificate's DER SubjectPublicKeyInfo (not of the whole
  // certificate): the pin of an agent and the node file's tls_spki.
  static std::array<std::uint8_t, 32> HashSpki(const X509* certificate);

  // Releases the key; later use fails with ObjectDisposedException. An
  // operation already running keeps the key it took until it ends.
  void Dispose() noexcept;

 private:
  // The key and the lock around taking a reference to it or dropping it.
  // Every operation holds a reference of its own while it uses the key, so
  // Dispose never frees a key that a running operation still reads; the
  // last reference frees it.
  // The count is the shared pointer's rather than OpenSSL's own, so that
  // the release of the last reference is ordered after every use in a way
  // that ThreadSanitizer sees too.
  struct KeySlot {
    std::mutex Mutex;
    std::shared_ptr<EVP_PKEY> Key;
  };

  explicit NodeIdentity(UniquePkey key);
  // A reference to the key for one operation; fails with
  // ObjectDisposedException after Dispose.
  std::shared_ptr<EVP_PKEY> RequireKey() const;

  std::unique_ptr<KeySlot> slot_;
  std::vector<std::uint8_t> spki_;
};

// The raw ECDH agreement of a private key with a peer's public key.
SecretBytes AgreeEcdh(EVP_PKEY* own, std::span<const std::uint8_t> peerSpki);

}  // namespace dravin
