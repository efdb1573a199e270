/*
 * Wraps OpenSSL's EVP digest, MAC and KDF interfaces and its random source in stateless functions.
 * Each hash, MAC or derivation builds its own context in an owning handle, so calls share no
 * working state and an exception on the way out still frees what was created. The text and hex
 * forms of SHA-256 both end in the byte version, so they agree on the same bytes.
 */
#include "dravin/identity/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>

#include "dravin/core/errors.hpp"
#include "dravin/core/hex.hpp"
#include "dravin/identity/openssl_handles.hpp"

namespace dravin {

Crypto::Sha256Digest Crypto::Sha256(std::span<const std::uint8_t> data) {
  UniqueMdCtx ctx(CheckOpenSsl(EVP_MD_CTX_new(), "SHA-256"));
  Sha256Digest digest{};
  unsigned int length = 0;
  CheckOpenSsl(EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr), "SHA-256");
  CheckOpenSsl(EVP_DigestUpdate(ctx.get(), data.data(), data.size()), "SHA-256");
  CheckOpenSsl(EVP_DigestFinal_ex(ctx.get(), digest.data(), &length), "SHA-256");
  return digest;
}

Crypto::Sha256Digest Crypto::Sha256(std::string_view text) { return Sha256(AsBytes(text)); }

std::string Crypto::Sha256Hex(std::string_view text) { return Hex::Encode(Sha256(text)); }

Crypto::Sha256Digest Crypto::HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  UniqueMac mac(CheckOpenSsl(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr), "HMAC-SHA256"));
  UniqueMacCtx ctx(CheckOpenSsl(EVP_MAC_CTX_new(mac.get()), "HMAC-SHA256"));
  // A writable array is needed because the OSSL_PARAM constructor takes a non-const char pointer.
  // The parameter only points at it, so it must live until EVP_MAC_init has read it; the size 0
  // makes OpenSSL measure the string itself.
  char digestName[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even for a zero-length key.
  static const std::uint8_t kNoKey = 0;
  const std::uint8_t* keyData = key.empty() ? &kNoKey : key.data();
  CheckOpenSsl(EVP_MAC_init(ctx.get(), keyData, key.size(), params), "HMAC-SHA256");
  CheckOpenSsl(EVP_MAC_update(ctx.get(), data.data(), data.size()), "HMAC-SHA256");
  Sha256Digest out{};
  std::size_t length = 0;
  CheckOpenSsl(EVP_MAC_final(ctx.get(), out.data(), &length, out.size()), "HMAC-SHA256");
  return out;
}

SecretBytes Crypto::HkdfSha256(std::span<const std::uint8_t> inputKey, std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> info, std::size_t length) {
  UniqueKdf kdf(CheckOpenSsl(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr), "HKDF-SHA256"));
  UniqueKdfCtx ctx(CheckOpenSsl(EVP_KDF_CTX_new(kdf.get()), "HKDF-SHA256"));
  char digestName[] = OSSL_DIGEST_NAME_SHA2_256;
  // Room for digest, key, salt, info and the end marker. With both optional entries present the
  // marker lands in params[4], the last slot, so one more parameter needs a larger array.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(inputKey.data()), inputKey.size());
  // Without a salt parameter HKDF extracts with HashLen zero bytes, which is
  // what RFC 5869 defines for the zero-length salt.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<std::uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  // HKDF can expand to at most 255 blocks of 32 bytes, 8160 in all; a longer request fails here.
  CheckOpenSsl(EVP_KDF_derive(ctx.get(), out.Data(), out.Size(), params), "HKDF-SHA256");
  return out;
}

void Crypto::RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // RAND_bytes takes an int count, so a larger size would be mangled by the cast below.
  if (out.size() > static_cast<std::size_t>(INT_MAX)) {
    throw ArgumentOutOfRangeException("too many random bytes requested");
  }
  CheckOpenSsl(RAND_bytes(out.data(), static_cast<int>(out.size())), "random bytes");
}

bool Crypto::FixedTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  // A length mismatch returns at once, so only the contents are hidden from timing, not the
  // lengths.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dravin
