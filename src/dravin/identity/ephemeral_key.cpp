/*
 * Creates a P-256 key pair for one handshake and turns its ECDH agreement with a peer key into
 * session credentials. Both derivation steps reach the private key through RequireKey, so they
 * fail once the key has been disposed. The encoded public key is made at construction and stays
 * readable after that.
 */
#include "dravin/identity/ephemeral_key.hpp"

#include "dravin/core/errors.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/identity/public_key.hpp"
#include "dravin/identity/signing_texts.hpp"

namespace dravin {

// key_ is declared before spki_ and so is initialized first; swapping the members would encode a
// key that is not there yet.
EphemeralKey::EphemeralKey(UniquePkey key) : key_(std::move(key)), spki_(PublicKey::ToSpki(key_.get())) {}

EphemeralKey EphemeralKey::Create() {
  UniquePkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) ThrowOpenSslError("create an ephemeral P-256 key");
  return EphemeralKey(std::move(key));
}

EVP_PKEY* EphemeralKey::RequireKey() const {
  if (!key_) throw ObjectDisposedException("the ephemeral key has been released");
  return key_.get();
}

SecretBytes EphemeralKey::SharedSecret(std::span<const std::uint8_t> peerSpki) const {
  return AgreeEcdh(RequireKey(), peerSpki);
}

SessionCredentials EphemeralKey::DeriveSession(std::span<const std::uint8_t> peerSpki,
                                               std::span<const std::uint8_t> salt,
                                               std::span<const std::uint8_t> first,
                                               std::span<const std::uint8_t> second) const {
  const SecretBytes secret = SharedSecret(peerSpki);
  std::vector<std::uint8_t> info(SigningTexts::SessionLabel.begin(), SigningTexts::SessionLabel.end());
  // Both ends must pass first and second in the same order, or their credentials differ. Hashing
  // gives each a fixed 32 bytes, so no bytes can shift from one input to the other unnoticed.
  const auto firstHash = Crypto::Sha256(first);
  const auto secondHash = Crypto::Sha256(second);
  info.insert(info.end(), firstHash.begin(), firstHash.end());
  info.insert(info.end(), secondHash.begin(), secondHash.end());
  const SecretBytes okm =
      Crypto::HkdfSha256(secret.View(), salt, info, SessionCredentials::SessionIdSize + SessionCredentials::KeySize);
  return SessionCredentials(okm.Slice(0, SessionCredentials::SessionIdSize),
                            okm.Slice(SessionCredentials::SessionIdSize, SessionCredentials::KeySize));
}

}  // namespace dravin
