#pragma once
// Owning handles of OpenSSL objects. Nothing outside this library calls an
// OpenSSL free function: every object lives in one of these.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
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
using UniqueX509Algor = OpenSslHandle<X509_ALGOR, X509_ALGOR_free>;
using UniqueX509Sig = OpenSslHandle<X509_SIG, X509_SIG_free>;
using UniquePkcs7 = OpenSslHandle<PKCS7, PKCS7_free>;
using UniquePkcs12 = OpenSslHandle<PKCS12, PKCS12_free>;
using UniquePkcs12Bag = OpenSslHandle<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free>;
using UniquePbeParam = OpenSslHandle<PBEPARAM, PBEPARAM_free>;
using UniquePbe2Param = OpenSslHandle<PBE2PARAM, PBE2PARAM_free>;
using UniquePbkdf2Param = OpenSslHandle<PBKDF2PARAM, PBKDF2PARAM_free>;

// Stacks that own their elements.
struct X509StackDeleter {
  void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};
struct Pkcs7StackDeleter {
  void operator()(STACK_OF(PKCS7) * stack) const noexcept { sk_PKCS7_pop_free(stack, PKCS7_free); }
};
struct Pkcs12BagStackDeleter {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * stack) const noexcept {
    sk_PKCS12_SAFEBAG_pop_free(stack, PKCS12_SAFEBAG_free);
  }
};
using UniqueX509Stack = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;
using UniquePkcs7Stack = std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackDeleter>;
using UniquePkcs12BagStack = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Pkcs12BagStackDeleter>;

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
