/*
 * Signs a fixed text with a throwaway P-256 key to see whether OpenSSL can produce a signature,
 * and turns the expected kinds of failure into a text with an install hint. The Run without
 * arguments hands SignCheck to the other Run, which lets the check throw and sorts the exception
 * by its kind. The signature is neither kept nor verified.
 */
#include "dravin/hosting/crypto_self_test.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "dravin/core/errors.hpp"

namespace dravin {

namespace {

constexpr std::string_view CheckBytes = "check";

struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

}  // namespace

void CryptoSelfTest::SignCheck() {
  if (OPENSSL_init_crypto(0, nullptr) != 1) ThrowOpenSslError("initialize the cryptography library");
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) ThrowOpenSslError("create a P-256 key");
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    ThrowOpenSslError("start an ECDSA SHA-256 signature");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(CheckBytes.data());
  std::size_t length = 0;
  // Without a buffer this call only reports the largest possible size, 72 bytes for a DER
  // signature under P-256. The second call takes length as the room available and sets it to the
  // bytes written, which may be fewer.
  if (EVP_DigestSign(context.get(), nullptr, &length, data, CheckBytes.size()) != 1) {
    ThrowOpenSslError("size an ECDSA signature");
  }
  std::vector<unsigned char> signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, data, CheckBytes.size()) != 1) {
    ThrowOpenSslError("sign with ECDSA P-256");
  }
}

std::string CryptoSelfTest::FailureText(std::string_view kind, std::string_view message) {
  std::string text(FailureLead);
  text += kind;
  text += ": ";
  text += message;
  text += "). ";
  text += InstallHint;
  return text;
}

std::optional<std::string> CryptoSelfTest::Run() { return Run(SignCheck); }

std::optional<std::string> CryptoSelfTest::Run(const std::function<void()>& check) {
  try {
    check();
  } catch (const NodeException& e) {
    if (IsKind(e.Kind(), ErrorKind::Cryptographic) || IsKind(e.Kind(), ErrorKind::PlatformNotSupported) ||
        IsKind(e.Kind(), ErrorKind::InvalidOperation)) {
      return FailureText(KindName(e.Kind()), e.what());
    }
    // Passes on the same exception object; exceptions outside NodeException are not caught here at
    // all.
    throw;
  }
  return std::nullopt;
}

}  // namespace dravin
