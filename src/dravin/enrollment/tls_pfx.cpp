/*
 * Builds a key and a self-signed certificate in memory and returns both as one PKCS#12 blob.
 * CreateTlsPfx checks the name, makes the key, then lets the helpers fill in serial, names,
 * validity and extensions on one shared X509 object. Signing comes after all of them because the
 * signature covers those fields, and Export runs last. The handles own the OpenSSL objects, so a
 * throw at any step still frees them.
 */
#include "dravin/enrollment/tls_pfx.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>

#include "dravin/core/errors.hpp"
#include "dravin/enrollment/utf8_text.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/openssl_handles.hpp"

namespace dravin {
namespace {

using UniqueX509Extension = OpenSslHandle<X509_EXTENSION, X509_EXTENSION_free>;

constexpr std::string_view kKeyUsage = "critical,digitalSignature";
constexpr std::string_view kExtendedKeyUsage = "serverAuth,clientAuth";
// What the node's own PKCS#12 reader expects and bounds: AES-256 under
// PBKDF2 for key and certificate, and the integrity MAC, 2048 rounds each.
constexpr int kPfxIterations = 2048;
constexpr std::size_t kSerialBytes = 16;

void SetRandomSerial(X509* certificate) {
  std::array<std::uint8_t, kSerialBytes> bytes{};
  Crypto::RandomBytes(bytes);
  // Positive (top bit clear) and never zero, as certificate serials must be.
  bytes[0] = static_cast<std::uint8_t>((bytes[0] & 0x7F) | 0x40);
  // The bytes are read big-endian, so bytes[0] is the top byte: 0x00 became 0x40 and 0xFF became
  // 0x7F, which keeps the encoded serial at exactly 16 bytes without a sign byte.
  UniqueBignum serial(CheckOpenSsl(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr),
                                   "make the certificate serial"));
  CheckOpenSsl(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)), "set the certificate serial");
}

void SetName(X509* certificate, std::string_view nodeName) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  // V_ASN1_UTF8STRING rather than an MBSTRING_ type: the bytes are stored as
  // they are, as one attribute, without OpenSSL's length table refusing a
  // long or empty name.
  static const unsigned char kNoBytes = 0;
  // An empty view may carry a null pointer, so an empty name points at a real byte and passes
  // length 0.
  const auto* bytes = nodeName.empty() ? &kNoBytes : reinterpret_cast<const unsigned char*>(nodeName.data());
  CheckOpenSsl(X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING, bytes,
                                          static_cast<int>(nodeName.size()), -1, 0),
               "set the certificate's common name");
  // The issuer is a copy of the subject, so this must follow the entry added above.
  CheckOpenSsl(X509_set_issuer_name(certificate, subject), "set the certificate's issuer");
}

void SetValidity(X509* certificate, std::chrono::seconds validity, const TimeProvider& time) {
  // Both ends derive from this one reading, cut to whole seconds. With a validity of 3600 seconds
  // the certificate spans 25 hours: the day before now, which tolerates peers whose clocks run
  // behind, plus one hour.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(time.UtcNow());
  const std::time_t notBefore = std::chrono::system_clock::to_time_t(now - std::chrono::days(1));
  const std::time_t notAfter = std::chrono::system_clock::to_time_t(now + validity);
  CheckOpenSsl(ASN1_TIME_set(X509_getm_notBefore(certificate), notBefore), "set the certificate's start");
  CheckOpenSsl(ASN1_TIME_set(X509_getm_notAfter(certificate), notAfter), "set the certificate's end");
}

void AddExtension(X509* certificate, int nid, std::string_view value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Subject and issuer are the same certificate, as it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  const std::string text(value);
  UniqueX509Extension extension(
      CheckOpenSsl(X509V3_EXT_conf_nid(nullptr, &context, nid, text.c_str()), "make a certificate extension"));
  // X509_add_ext stores a copy, so the handle still owns and frees its own extension.
  CheckOpenSsl(X509_add_ext(certificate, extension.get(), -1), "add a certificate extension");
}

SecretBytes Export(EVP_PKEY* key, X509* certificate) {
  UniquePkcs12 pfx(CheckOpenSsl(PKCS12_create(nullptr, nullptr, key, certificate, nullptr, NID_aes_256_cbc,
                                              NID_aes_256_cbc, kPfxIterations, kPfxIterations, 0),
                                "export the certificate as PKCS#12"));
  // With no output buffer this call only measures. The length is checked before the cast, since a
  // negative one would turn into a huge size.
  const int length = i2d_PKCS12(pfx.get(), nullptr);
  CheckOpenSsl(length, "encode the PKCS#12 file");
  SecretBytes out(static_cast<std::size_t>(length));
  // i2d_PKCS12 moves the pointer it is given past the written bytes, hence a separate cursor.
  unsigned char* cursor = out.Data();
  CheckOpenSsl(i2d_PKCS12(pfx.get(), &cursor), "encode the PKCS#12 file");
  return out;
}

}  // namespace

SecretBytes CreateTlsPfx(std::string_view nodeName, std::chrono::seconds validity, const TimeProvider& time) {
  // The size bound keeps the cast to int in SetName from overflowing. An empty name passes both
  // checks.
  if (nodeName.size() > static_cast<std::size_t>(INT_MAX) || !IsValidUtf8(nodeName)) {
    throw ArgumentException("the node name is not valid UTF-8");
  }
  UniquePkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) ThrowOpenSslError("create the TLS key");

  UniqueX509 certificate(CheckOpenSsl(X509_new(), "make the TLS certificate"));
  // Extensions are allowed only in version 3 certificates.
  CheckOpenSsl(X509_set_version(certificate.get(), X509_VERSION_3), "make the TLS certificate");
  SetRandomSerial(certificate.get());
  SetName(certificate.get(), nodeName);
  SetValidity(certificate.get(), validity, time);
  CheckOpenSsl(X509_set_pubkey(certificate.get(), key.get()), "set the certificate's key");
  AddExtension(certificate.get(), NID_key_usage, kKeyUsage);
  AddExtension(certificate.get(), NID_ext_key_usage, kExtendedKeyUsage);
  // Nothing in the certificate may change after this, or the signature no longer matches.
  CheckOpenSsl(X509_sign(certificate.get(), key.get(), EVP_sha256()), "sign the TLS certificate");
  return Export(key.get(), certificate.get());
}

}  // namespace dravin
