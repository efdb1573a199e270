/*
 * Encrypts and authenticates the frames of a link between a node and a panel with AES-256-GCM,
 * using a separate key and counter for each direction. Create derives both keys from an ephemeral
 * key agreement and assigns them by side, so that what one end sends with, the other receives
 * with. A frame is the counter in clear, the encrypted kind byte and payload, and the tag. The
 * receiver accepts only the exact next counter, so frames must arrive complete and in the order of
 * their counters. One mutex guards the keys and counters of both directions.
 */
#include "dravin/identity/link_cipher.hpp"

#include <openssl/core_names.h>

#include <array>
#include <climits>
#include <limits>

#include "dravin/core/errors.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/signing_texts.hpp"

namespace dravin {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kAssociatedSize = 9;

void PutBigEndian(std::uint8_t* out, std::uint64_t value) {
  // The most significant byte goes first: i = 0 shifts by 56 and i = 7 by 0, so 258 ends in the
  // bytes 1, 2.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

std::uint64_t GetBigEndian(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

std::array<std::uint8_t, kNonceSize> Nonce(std::uint64_t counter) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  // The first four bytes stay zero and the counter fills the other eight. GCM breaks if a nonce
  // repeats under one key, so uniqueness rests on the counter never being reused and on each
  // direction having its own key.
  PutBigEndian(nonce.data() + 4, counter);
  return nonce;
}

std::array<std::uint8_t, kAssociatedSize> AssociatedData(std::uint8_t direction, std::uint64_t counter) {
  std::array<std::uint8_t, kAssociatedSize> data{};
  // The direction and counter are authenticated but not encrypted, which ties a frame to its
  // direction and its place in the sequence.
  data[0] = direction;
  PutBigEndian(data.data() + 1, counter);
  return data;
}

std::shared_ptr<const SecretBytes> KeyCopy(std::span<const std::uint8_t> key) {
  if (key.size() != LinkCipher::KeySize) {
    throw ArgumentException("a link cipher key has 32 bytes, not " + std::to_string(key.size()));
  }
  return std::make_shared<const SecretBytes>(key);
}

}  // namespace

SecretBytes LinkCipher::DeriveKeys(const EphemeralKey& own, std::span<const std::uint8_t> peerSpki,
                                   std::string_view salt, LinkSide side) {
  const SecretBytes secret = own.SharedSecret(peerSpki);
  const auto peerHash = Crypto::Sha256(peerSpki);
  const auto ownHash = Crypto::Sha256(own.Spki());
  // Sorts the hashes by role, not by own and peer, so both ends build the same info with the
  // panel's hash first. Ordering them by own and peer would give each end different keys.
  const auto& panelHash = side == LinkSide::Node ? peerHash : ownHash;
  const auto& nodeHash = side == LinkSide::Node ? ownHash : peerHash;
  std::vector<std::uint8_t> info(SigningTexts::LinkLabel.begin(), SigningTexts::LinkLabel.end());
  info.insert(info.end(), panelHash.begin(), panelHash.end());
  info.insert(info.end(), nodeHash.begin(), nodeHash.end());
  return Crypto::HkdfSha256(secret.View(), Crypto::AsBytes(salt), info, 2 * KeySize);
}

std::unique_ptr<LinkCipher> LinkCipher::Create(const EphemeralKey& own, std::span<const std::uint8_t> peerSpki,
                                               std::string_view salt, LinkSide side) {
  const SecretBytes okm = DeriveKeys(own, peerSpki, salt, side);
  const auto nodeSends = okm.View().subspan(0, KeySize);
  const auto panelSends = okm.View().subspan(KeySize, KeySize);
  // Direction 0 marks what the node sends and 1 what the panel sends. The panel's call below
  // mirrors both keys and bytes, so its receiving side matches the node's sending side.
  if (side == LinkSide::Node) return std::make_unique<LinkCipher>(nodeSends, panelSends, 0, 1);
  return std::make_unique<LinkCipher>(panelSends, nodeSends, 1, 0);
}

LinkCipher::LinkCipher(std::span<const std::uint8_t> sendKey, std::span<const std::uint8_t> receiveKey,
                       std::uint8_t sendDirection, std::uint8_t receiveDirection)
    : aes_(CheckOpenSsl(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), "AES-256-GCM")) {
  send_.Key = KeyCopy(sendKey);
  send_.Byte = sendDirection;
  receive_.Key = KeyCopy(receiveKey);
  receive_.Byte = receiveDirection;
}

std::vector<std::uint8_t> LinkCipher::Seal(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  // One less than INT_MAX leaves room for the kind byte that is encrypted along with the payload.
  if (payload.size() > static_cast<std::size_t>(INT_MAX) - 1) {
    throw ArgumentOutOfRangeException("a sealed frame's payload is too large");
  }
  std::shared_ptr<const SecretBytes> key;
  std::uint64_t counter = 0;
  {
    const std::lock_guard lock(mutex_);
    if (!send_.Key) throw ObjectDisposedException("the link cipher has been released");
    // Stops before the signed counter can overflow, as a wrapped counter would end in repeated
    // nonces.
    if (send_.Counter == std::numeric_limits<std::int64_t>::max()) {
      throw InvalidOperationException("the link cipher's send counter is exhausted");
    }
    // The number is claimed under the lock, so concurrent seals never share one. It stays spent
    // even if encryption then fails, and since they may finish in any order, callers must send
    // frames by counter.
    counter = static_cast<std::uint64_t>(send_.Counter++);
    key = send_.Key;
  }
  // Encryption runs outside the lock, on a context of its own, so that the
  // receiving side is never held up by a large frame.
  const auto nonce = Nonce(counter);
  const auto associated = AssociatedData(send_.Byte, counter);
  std::vector<std::uint8_t> frame(payload.size() + Overhead);
  PutBigEndian(frame.data(), counter);
  UniqueCipherCtx ctx(CheckOpenSsl(EVP_CIPHER_CTX_new(), "seal a frame"));
  CheckOpenSsl(EVP_EncryptInit_ex2(ctx.get(), aes_.get(), key->Data(), nonce.data(), nullptr), "seal a frame");
  int written = 0;
  // A null output buffer tells OpenSSL that this input is associated data; it has to come before
  // any plaintext.
  CheckOpenSsl(EVP_EncryptUpdate(ctx.get(), nullptr, &written, associated.data(), associated.size()),
               "seal a frame");
  std::uint8_t* out = frame.data() + CounterSize;
  // The kind is the first plaintext byte, so a 5-byte payload gives 6 bytes of ciphertext between
  // counter and tag.
  CheckOpenSsl(EVP_EncryptUpdate(ctx.get(), out, &written, &kind, 1), "seal a frame");
  out += written;
  if (!payload.empty()) {
    CheckOpenSsl(EVP_EncryptUpdate(ctx.get(), out, &written, payload.data(), static_cast<int>(payload.size())),
                 "seal a frame");
    out += written;
  }
  // The tag exists only after this call, which itself adds no bytes in GCM, so the ciphertext ends
  // right where the tag is copied.
  CheckOpenSsl(EVP_EncryptFinal_ex(ctx.get(), out, &written), "seal a frame");
  std::uint8_t* tag = frame.data() + frame.size() - TagSize;
  CheckOpenSsl(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize, tag), "seal a frame");
  return frame;
}

bool LinkCipher::TryOpen(std::span<const std::uint8_t> frame, std::uint8_t& kind, std::vector<std::uint8_t>& payload) {
  kind = 0;
  payload.clear();
  // The minimum length guarantees at least one byte of ciphertext, which the read of plain[0]
  // below depends on.
  if (frame.size() < Overhead || frame.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const std::lock_guard lock(mutex_);
  if (!receive_.Key) return false;
  const std::uint64_t counter = GetBigEndian(frame.data());
  // With 5 expected, a replayed 4 and an early 6 are both refused before any decryption, and the
  // expected number stays 5.
  if (counter != static_cast<std::uint64_t>(receive_.Counter)) return false;

  const auto nonce = Nonce(counter);
  const auto associated = AssociatedData(receive_.Byte, counter);
  const auto ciphertext = frame.subspan(CounterSize, frame.size() - CounterSize - TagSize);
  // The tag is copied because the OpenSSL control call takes a non-const pointer, while the frame
  // is read-only.
  std::array<std::uint8_t, TagSize> tag{};
  std::copy(frame.end() - TagSize, frame.end(), tag.begin());
  std::vector<std::uint8_t> plain(ciphertext.size());

  UniqueCipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int total = 0;
  // Each step runs only if the one before it succeeded. The tag is checked in the last one, so the
  // decrypted bytes must not be used before the whole chain holds.
  const bool opened =
      ctx && EVP_DecryptInit_ex2(ctx.get(), aes_.get(), receive_.Key->Data(), nonce.data(), nullptr) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &written, associated.data(), associated.size()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) ==
          1 &&
      (total = written, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag.data()) == 1) &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &written) == 1;
  if (!opened) {
    // A forged or damaged frame must not leave OpenSSL's queue for the next
    // unrelated failure to report.
    ClearOpenSslErrors();
    // GCM hands out plaintext before the tag is checked, so the unverified bytes are wiped.
    OPENSSL_cleanse(plain.data(), plain.size());
    return false;
  }
  // Advancing only after the tag holds means a forged frame cannot push the receiver out of step
  // with the sender.
  ++receive_.Counter;
  kind = plain[0];
  payload.assign(plain.begin() + 1, plain.end());
  return true;
}

std::int64_t LinkCipher::SendCounter() const {
  const std::lock_guard lock(mutex_);
  return send_.Counter;
}

std::int64_t LinkCipher::ReceiveCounter() const {
  const std::lock_guard lock(mutex_);
  return receive_.Counter;
}

void LinkCipher::Dispose() noexcept {
  const std::lock_guard lock(mutex_);
  // A seal in progress keeps its own reference; the key is wiped when it ends.
  send_.Key.reset();
  receive_.Key.reset();
}

}  // namespace dravin
