#pragma once
// Owning handles of OpenSSL objects. Nothing outside this library calls an
// OpenSSL free function: every object lives in one of these.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace dravin {

template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const noexcept { Free(p); }
};

template <class T, void (*Free)(T*)>
using OpenSslHandle = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

using UniquePkey = OpenSslHandle<EVP_PKEY, EVP_PKEY_free>;
using UniquePkeyCtx = OpenSslHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using UniqueMd = OpenSslHandle<EVP_MD, EVP_MD_free>;
using UniqueMdCtx = OpenSslHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using UniqueCipher = OpenSslHandle<EVP_CIPHER, EVP_CIPHER_free>;
using UniqueCipherCtx = OpenSslHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using UniqueMac = OpenSslHandle<EVP_MAC, EVP_MAC_free>;
using UniqueMacCtx = OpenSslHandle<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using UniqueKdf = OpenSslHandle<EVP_KDF, EVP_KDF_free>;
using UniqueKdfCtx = OpenSslHandle<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using UniqueX509 = OpenSslHandle<X509, X509_free>;
using UniqueBio = OpenSslHandle<BIO, BIO_free_all>;
using UniqueBignum = OpenSslHandle<BIGNUM, BN_free>;
using UniqueEcdsaSig = OpenSslHandle<ECDSA_SIG, ECDSA_SIG_free>;
using UniquePkcs8 = OpenSslHandle<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// Turns an OpenSSL failure (a null object or a result <= 0) into a
// CryptographicException "<what>: <OpenSSL's errors>".
template <class T>
T* CheckOpenSsl(T* object, std::string_view what);
void CheckOpenSsl(int result, std::string_view what);

// Drops whatever an expected failure left in this thread's OpenSSL error
// queue, so that it does not appear in a later, unrelated message.
void ClearOpenSslErrors() noexcept;

}  // namespace dravin

#include "dravin/core/errors.hpp"

template <class T>
T* dravin::CheckOpenSsl(T* object, std::string_view what) {
  if (object == nullptr) ThrowOpenSslError(what);
  return object;
}
