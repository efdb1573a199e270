/*
 * Signs and verifies ECDSA over SHA-256 and converts between the DER and fixed-width signature
 * forms. OpenSSL handles only DER here, so the P1363 functions are the DER ones with a conversion:
 * after signing on the way out, before verifying on the way in. Signing and DerToP1363 report
 * failure by exception, while the verify functions are noexcept and turn each failure into false.
 * The overloads taking an SPKI parse it into a key first and then share the same path.
 */
#include "dravin/identity/ecdsa_signature.hpp"

#include <climits>

#include "dravin/core/errors.hpp"
#include "dravin/identity/public_key.hpp"

namespace dravin {
namespace {

constexpr const char* kDigest = "SHA256";

}  // namespace

std::size_t EcdsaSignature::ScalarSize(const EVP_PKEY* key) {
  // For EC keys OpenSSL reports the bit length of the group order.
  const int bits = EVP_PKEY_get_bits(key);
  // Rounds up to whole bytes: 256 bits give (256 + 7) / 8 = 32, and the 521 bits of P-521 give 66.
  if (bits <= 0) ThrowOpenSslError("the key's size");
  return (static_cast<std::size_t>(bits) + 7) / 8;
}

std::vector<std::uint8_t> EcdsaSignature::SignDer(EVP_PKEY* key, std::span<const std::uint8_t> data) {
  UniqueMdCtx ctx(CheckOpenSsl(EVP_MD_CTX_new(), "ECDSA signature"));
  CheckOpenSsl(EVP_DigestSignInit_ex(ctx.get(), nullptr, kDigest, nullptr, nullptr, key,
                                     nullptr),
               "ECDSA signature");
  std::size_t length = 0;
  // With no output buffer this only reports the largest size a signature may have. The second call
  // does the signing and sets the real length, which is often shorter because DER integers vary in
  // size, hence the final resize.
  CheckOpenSsl(EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()), "ECDSA signature");
  std::vector<std::uint8_t> out(length);
  CheckOpenSsl(EVP_DigestSign(ctx.get(), out.data(), &length, data.data(), data.size()), "ECDSA signature");
  out.resize(length);
  return out;
}

std::vector<std::uint8_t> EcdsaSignature::SignP1363(EVP_PKEY* key, std::span<const std::uint8_t> data) {
  return DerToP1363(SignDer(key, data), ScalarSize(key));
}

std::vector<std::uint8_t> EcdsaSignature::DerToP1363(std::span<const std::uint8_t> der, std::size_t scalarSize) {
  // The two size limits keep the casts to long and int further down from overflowing.
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX) || scalarSize > INT_MAX) {
    throw CryptographicException("not a DER ECDSA signature");
  }
  const unsigned char* cursor = der.data();
  UniqueEcdsaSig sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  if (!sig) ThrowOpenSslError("not a DER ECDSA signature");
  // d2i moves the cursor past what it parsed, so any other end position means extra bytes after
  // the signature.
  if (cursor != der.data() + der.size()) {
    throw CryptographicException("not a DER ECDSA signature: trailing bytes");
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig and stay valid only as long as it lives.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // OpenSSL writes r and s in as few bytes as they need; about one signature
  // in 128 has a short one, and the fixed form pads it with leading zeros.
  std::vector<std::uint8_t> out(2 * scalarSize);
  const int size = static_cast<int>(scalarSize);
  // BN_bn2binpad returns -1 when the number needs more than size bytes, so an oversized r or s is
  // refused and never truncated.
  if (BN_bn2binpad(r, out.data(), size) != size || BN_bn2binpad(s, out.data() + scalarSize, size) != size) {
    throw CryptographicException("the ECDSA signature does not fit the curve's size");
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> EcdsaSignature::P1363ToDer(std::span<const std::uint8_t> p1363) {
  // The upper limit allows 1024 bytes for each half and keeps the int conversion below in range.
  if (p1363.empty() || p1363.size() % 2 != 0 || p1363.size() > 2 * 1024) return std::nullopt;
  const int half = static_cast<int>(p1363.size() / 2);
  // Leading zeros vanish in the number, and the DER encoder puts a zero byte in front when the top
  // bit is set: a 32-byte half starting with 0x80 becomes a 33-byte integer.
  UniqueBignum r(BN_bin2bn(p1363.data(), half, nullptr));
  UniqueBignum s(BN_bin2bn(p1363.data() + half, half, nullptr));
  if (!r || !s) ThrowOpenSslError("ECDSA signature");
  UniqueEcdsaSig sig(CheckOpenSsl(ECDSA_SIG_new(), "ECDSA signature"));
  // set0 takes ownership only when it succeeds. The handles therefore let go after the check;
  // releasing earlier would leak both numbers on failure.
  CheckOpenSsl(ECDSA_SIG_set0(sig.get(), r.get(), s.get()), "ECDSA signature");
  r.release();  // owned by sig now
  s.release();
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  CheckOpenSsl(length, "ECDSA signature");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  // i2d advances the pointer it is given, so it gets a copy of the buffer's start.
  unsigned char* cursor = out.data();
  CheckOpenSsl(i2d_ECDSA_SIG(sig.get(), &cursor), "ECDSA signature");
  return out;
}

bool EcdsaSignature::VerifyDer(EVP_PKEY* key, std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> signature) noexcept {
  if (key == nullptr || signature.empty() || EVP_PKEY_is_a(key, "EC") != 1) return false;
  UniqueMdCtx ctx(EVP_MD_CTX_new());
  const bool valid =
      ctx &&
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, kDigest, nullptr, nullptr, key,
                              nullptr) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
  // A rejected signature can leave entries in OpenSSL's error queue, which a later, unrelated
  // failure would otherwise report as its own.
  ClearOpenSslErrors();
  return valid;
}

bool EcdsaSignature::VerifyP1363(EVP_PKEY* key, std::span<const std::uint8_t> data,
                                 std::span<const std::uint8_t> signature) noexcept {
  // ScalarSize, P1363ToDer and the allocations can throw, and an exception leaving a noexcept
  // function would end the process.
  try {
    // The length must match the key's curve exactly: for P-256 that is 64 bytes, and a 96-byte
    // signature is refused before any conversion.
    if (key == nullptr || signature.size() != 2 * ScalarSize(key)) return false;
    const auto der = P1363ToDer(signature);
    return der && VerifyDer(key, data, *der);
  } catch (...) {
    ClearOpenSslErrors();
    return false;
  }
}

bool EcdsaSignature::VerifyDer(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> signature) noexcept {
  const UniquePkey key = PublicKey::TryFromEcSpki(spki);
  return key && VerifyDer(key.get(), data, signature);
}

bool EcdsaSignature::VerifyP1363(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> data,
                                 std::span<const std::uint8_t> signature) noexcept {
  const UniquePkey key = PublicKey::TryFromEcSpki(spki);
  return key && VerifyP1363(key.get(), data, signature);
}

}  // namespace dravin
