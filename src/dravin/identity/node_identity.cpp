/*
 * Keeps an EC private key behind a lock and builds signing, key agreement and knock tokens on it.
 * A key enters through FromPkcs8 or Create, and the constructor encodes its public half once, so
 * that half stays readable after Dispose. Operations on the held private key take a counted
 * reference through RequireKey and then run without the lock, which lets Dispose run beside them.
 * For knocking, DeriveKnockKey turns the ECDH secret into a key, and CreateKnockToken combines
 * that key with the time and fresh random bytes.
 */
#include "dravin/identity/node_identity.hpp"

#include <algorithm>
#include <climits>

#include "dravin/core/errors.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/ecdsa_signature.hpp"
#include "dravin/identity/public_key.hpp"
#include "dravin/identity/signing_texts.hpp"

namespace dravin {
namespace {

// One body for both FormatTag overloads, whose parts are string views or strings. The separator
// after the purpose is unconditional and the loop adds one only before the second and later parts.
template <class Range>
std::string JoinTag(std::string_view purpose, const Range& parts) {
  std::string text(SigningTexts::Prefix);
  text += purpose;
  text += SigningTexts::Separator;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) text += SigningTexts::Separator;
    text += part;
    first = false;
  }
  return text;
}

}  // namespace

// The public key is encoded while the parameter still owns the key; the move has to wait for the
// body, since it empties the handle.
NodeIdentity::NodeIdentity(UniquePkey key)
    : slot_(std::make_unique<KeySlot>()), spki_(PublicKey::ToSpki(key.get())) {
  // The shared pointer takes over the handle's deleter, so dropping the last reference calls
  // EVP_PKEY_free.
  slot_->Key = std::move(key);
}

NodeIdentity NodeIdentity::FromPkcs8(std::span<const std::uint8_t> pkcs8) {
  // The decoder takes its length as a long, so larger sizes must be refused before the cast below.
  if (pkcs8.empty() || pkcs8.size() > static_cast<std::size_t>(LONG_MAX)) {
    throw CryptographicException("not a DER PKCS#8 private key: no bytes given");
  }
  // Read as PKCS#8 explicitly: the automatic private-key reader would also
  // take a bare SEC1 key.
  const unsigned char* cursor = pkcs8.data();
  UniquePkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(pkcs8.size())));
  if (!info) ThrowOpenSslError("not a DER PKCS#8 private key");
  // The decoder stops at the end of the structure and moves the cursor there. One extra byte after
  // the key leaves the cursor one short of the end and is refused.
  if (cursor != pkcs8.data() + pkcs8.size()) {
    throw CryptographicException("not a DER PKCS#8 private key: trailing bytes after the key");
  }
  UniquePkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) ThrowOpenSslError("unusable PKCS#8 private key");
  // PKCS#8 can also hold RSA and other key types. The curve is not checked here; AgreeEcdh
  // compares it with the peer's.
  if (EVP_PKEY_is_a(key.get(), "EC") != 1) {
    throw CryptographicException("the PKCS#8 private key is not an EC key");
  }
  return NodeIdentity(std::move(key));
}

NodeIdentity NodeIdentity::Create() {
  UniquePkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) ThrowOpenSslError("create a P-256 key");
  return NodeIdentity(std::move(key));
}

// Copies the shared pointer under the lock, so the caller's copy keeps the key alive even if
// Dispose runs right after. The slot itself is null in a moved-from identity, which is reported
// like a disposed one.
std::shared_ptr<EVP_PKEY> NodeIdentity::RequireKey() const {
  if (slot_) {
    const std::lock_guard lock(slot_->Mutex);
    if (slot_->Key) return slot_->Key;
  }
  throw ObjectDisposedException("the node identity has been released");
}

// The lock covers only the read. The raw pointer holds no reference, so it is good only while
// something else keeps the key alive.
EVP_PKEY* NodeIdentity::Key() const noexcept {
  if (!slot_) return nullptr;
  const std::lock_guard lock(slot_->Mutex);
  return slot_->Key.get();
}

void NodeIdentity::Dispose() noexcept {
  if (!slot_) return;
  // Declared outside the locked block so that the key, if this was its last reference, is freed
  // after the mutex is released. A second call moves out an empty pointer and does nothing.
  std::shared_ptr<EVP_PKEY> released;
  {
    const std::lock_guard lock(slot_->Mutex);
    released = std::move(slot_->Key);
  }
}

// The temporary from RequireKey lives until the end of the full expression, so the raw pointer
// stays valid for the whole call. Sign and SharedSecret rely on the same rule.
SecretBytes NodeIdentity::ExportPkcs8() const { return ExportPkcs8(RequireKey().get()); }

SecretBytes NodeIdentity::ExportPkcs8(const EVP_PKEY* key) {
  UniquePkcs8 info(EVP_PKEY2PKCS8(key));
  if (!info) ThrowOpenSslError("export the private key as PKCS#8");
  // The first call, without a buffer, only measures; the second writes. It advances the pointer it
  // is given, hence the separate cursor.
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  CheckOpenSsl(length, "export the private key as PKCS#8");
  SecretBytes out(static_cast<std::size_t>(length));
  unsigned char* cursor = out.Data();
  CheckOpenSsl(i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor), "export the private key as PKCS#8");
  return out;
}

std::string NodeIdentity::FormatTag(std::string_view purpose, std::initializer_list<std::string_view> parts) {
  return JoinTag(purpose, parts);
}

std::string NodeIdentity::FormatTag(std::string_view purpose, std::span<const std::string> parts) {
  return JoinTag(purpose, parts);
}

std::vector<std::uint8_t> NodeIdentity::Sign(std::string_view purpose,
                                             std::initializer_list<std::string_view> parts) const {
  return EcdsaSignature::SignP1363(RequireKey().get(), Crypto::AsBytes(FormatTag(purpose, parts)));
}

std::vector<std::uint8_t> NodeIdentity::Sign(std::string_view purpose, std::span<const std::string> parts) const {
  return EcdsaSignature::SignP1363(RequireKey().get(), Crypto::AsBytes(FormatTag(purpose, parts)));
}

bool NodeIdentity::Verify(std::span<const std::uint8_t> spki, std::string_view purpose,
                          std::initializer_list<std::string_view> parts, std::span<const std::uint8_t> signature) {
  return EcdsaSignature::VerifyP1363(spki, Crypto::AsBytes(FormatTag(purpose, parts)), signature);
}

SecretBytes AgreeEcdh(EVP_PKEY* own, std::span<const std::uint8_t> peerSpki) {
  const UniquePkey peer = PublicKey::FromSpki(peerSpki);
  PublicKey::RequireSameCurve(own, peer.get());
  // An EC key does ECDH as it is: the same private scalar serves both the
  // signatures and the agreement, without a second key object.
  UniquePkeyCtx ctx(CheckOpenSsl(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr), "ECDH agreement"));
  CheckOpenSsl(EVP_PKEY_derive_init(ctx.get()), "ECDH agreement");
  CheckOpenSsl(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()), "ECDH agreement with the peer's key");
  std::size_t length = 0;
  // Without a buffer this yields the size to allocate; the second call writes the secret and sets
  // length to the bytes written.
  CheckOpenSsl(EVP_PKEY_derive(ctx.get(), nullptr, &length), "ECDH agreement");
  SecretBytes secret(length);
  CheckOpenSsl(EVP_PKEY_derive(ctx.get(), secret.Data(), &length), "ECDH agreement");
  // A shorter result would leave bytes at the end of the buffer that are not part of the secret,
  // and they would go into the key derivation.
  if (length != secret.Size()) throw CryptographicException("ECDH agreement: unexpected secret length");
  return secret;
}

SecretBytes NodeIdentity::SharedSecret(std::span<const std::uint8_t> peerSpki) const {
  return AgreeEcdh(RequireKey().get(), peerSpki);
}

SecretBytes NodeIdentity::DeriveKnockKey(std::span<const std::uint8_t> peerSpki) const {
  // The secret wipes itself on every path, also when the derivation throws.
  const SecretBytes secret = SharedSecret(peerSpki);
  // Order the two keys so that both sides build the same info.
  const std::span<const std::uint8_t> own = spki_;
  // True when own is not greater than the peer's key. If the first differing byte is 0x20 in ours
  // and 0x51 in theirs, we put own first; the other side gets false and puts its peer, again the
  // 0x20 key, first. Equal keys give the same info in either order.
  const bool ownFirst =
      !std::lexicographical_compare(peerSpki.begin(), peerSpki.end(), own.begin(), own.end());
  const std::span<const std::uint8_t> first = ownFirst ? own : peerSpki;
  const std::span<const std::uint8_t> second = ownFirst ? peerSpki : own;
  std::vector<std::uint8_t> info(SigningTexts::KnockLabel.begin(), SigningTexts::KnockLabel.end());
  info.insert(info.end(), first.begin(), first.end());
  info.insert(info.end(), second.begin(), second.end());
  return Crypto::HkdfSha256(secret.View(), {}, info, KnockKeySize);
}

std::array<std::uint8_t, 16> NodeIdentity::KnockMac(std::span<const std::uint8_t> knockKey, std::int64_t step,
                                                    std::span<const std::uint8_t, 16> random) {
  std::array<std::uint8_t, 24> message{};
  const auto unsignedStep = static_cast<std::uint64_t>(step);
  // Big-endian: i = 0 takes the top byte with a shift of 56, i = 7 the lowest with 0. Step 258
  // (0x0102) ends in the bytes 01 02.
  for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(unsignedStep >> (56 - 8 * i));
  std::copy(random.begin(), random.end(), message.begin() + 8);
  const auto mac = Crypto::HmacSha256(knockKey, message);
  std::array<std::uint8_t, 16> out{};
  std::copy_n(mac.begin(), out.size(), out.begin());
  return out;
}

NodeIdentity::KnockToken NodeIdentity::CreateKnockToken(std::span<const std::uint8_t> knockKey,
                                                        std::int64_t unixTimeMs) {
  KnockToken token{};
  // A view of the token's first half: the random bytes land directly in the token, and must be
  // there before KnockMac reads them.
  const std::span<std::uint8_t, 16> random(token.data(), 16);
  Crypto::RandomBytes(random);
  // Integer division makes the step: every time from 90000 to 119999 ms gives step 3. The token
  // does not carry the step, so the receiver has to supply it.
  const auto mac = KnockMac(knockKey, unixTimeMs / KnockStepMs, random);
  std::copy(mac.begin(), mac.end(), token.begin() + 16);
  return token;
}

std::array<std::uint8_t, 32> NodeIdentity::HashSpki(const X509* certificate) {
  if (certificate == nullptr) throw ArgumentException("no certificate to hash");
  // This pointer belongs to the certificate and must not be freed here.
  const X509_PUBKEY* publicKey = X509_get_X509_PUBKEY(certificate);
  if (publicKey == nullptr) ThrowOpenSslError("the certificate has no public key");
  const int length = i2d_X509_PUBKEY(publicKey, nullptr);
  CheckOpenSsl(length, "encode the certificate's public key");
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  CheckOpenSsl(i2d_X509_PUBKEY(publicKey, &cursor), "encode the certificate's public key");
  return Crypto::Sha256(der);
}

}  // namespace dravin
