/*
 * Builds X.509 certificates with OpenSSL and hands them out as plain PEM and DER bytes that
 * outlive the OpenSSL objects. CA, issued leaf and self-signed leaf all take the same path: a new
 * P-256 key, MakeCertificate to fill in and sign, then Describe to encode both and hash the public
 * key. The authority keeps its live key and certificate, because each later leaf is signed with
 * them. TestPki::Shared builds one set on first use, and the context functions at the end load the
 * encoded bytes into Asio TLS contexts.
 */
#include "support/test_certificates.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <ctime>
#include <utility>

#include "dravin/core/errors.hpp"

namespace dravin::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct X509ExtensionFree {
  void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, X509ExtensionFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free>;

// Every OpenSSL result goes through here as a condition. The objects are held by the smart
// pointers above, so leaving a function halfway still frees them.
void Check(bool ok, const char* what) {
  if (!ok) ThrowOpenSslError(what);
}

PkeyPtr GenerateP256Key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "generate a P-256 key");
  return key;
}

BioPtr MemoryBio() {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr, "allocate a memory BIO");
  return bio;
}

// BIO_get_mem_data only lends a pointer into the BIO's own buffer, so the text is copied out
// before the caller's BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Runs an i2d_ function twice: once for the length, once for the bytes.
template <class T, class Encode>
CertBytes Der(T* object, Encode encode, const char* what) {
  const int length = encode(object, nullptr);
  Check(length > 0, what);
  CertBytes bytes(static_cast<std::size_t>(length));
  // An i2d_ function moves the pointer it is given past the bytes written, so it gets this
  // separate variable and the vector's own data stays reachable.
  unsigned char* out = bytes.data();
  Check(encode(object, &out) == length, what);
  return bytes;
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The
// context supplies the certificates that "hash" and "keyid" read from, so those must already hold
// the fields concerned. X509_add_ext stores a copy, which is why the local extension is still
// freed here; -1 appends it.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  Check(extension != nullptr, "build a certificate extension");
  Check(X509_add_ext(certificate, extension.get(), -1) == 1, "add a certificate extension");
}

std::string SubjectAltNames(const CertificateOptions& options) {
  std::string names;
  for (const auto& dns : options.DnsNames) names += (names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : options.IpAddresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
  return names;
}

void SetValidity(X509* certificate, std::chrono::system_clock::time_point notBefore,
                 std::chrono::system_clock::time_point notAfter) {
  Check(ASN1_TIME_set(X509_getm_notBefore(certificate),
                      std::chrono::system_clock::to_time_t(notBefore)) != nullptr,
        "set notBefore");
  Check(ASN1_TIME_set(X509_getm_notAfter(certificate),
                      std::chrono::system_clock::to_time_t(notAfter)) != nullptr,
        "set notAfter");
}

// Random positive 127-bit serial, so that no two test certificates share one.
void SetRandomSerial(X509* certificate) {
  BnPtr serial(BN_new());
  Check(serial != nullptr && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
        "draw a serial number");
  // The certificate's own serial field is the destination, so the number is written in place and
  // there is no new ASN1_INTEGER to free.
  Check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr,
        "set the serial number");
}

// A certificate for `key` with subject CN=`commonName`; issued by `issuer`
// (with `issuerKey`), or self-signed when `issuer` is null.
X509Ptr MakeCertificate(EVP_PKEY* key, const std::string& commonName, bool isCa,
                        const std::string& subjectAltNames,
                        std::chrono::system_clock::time_point notBefore,
                        std::chrono::system_clock::time_point notAfter, X509* issuer,
                        EVP_PKEY* issuerKey) {
  X509Ptr certificate(X509_new());
  Check(certificate != nullptr, "allocate a certificate");
  Check(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "set the version");
  SetRandomSerial(certificate.get());
  SetValidity(certificate.get(), notBefore, notAfter);
  Check(X509_set_pubkey(certificate.get(), key) == 1, "set the public key");

  // This is the certificate's internal name, not a copy: adding the entry changes the certificate
  // directly, and it must not be freed.
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  Check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1,
        "set the subject");
  // When self-signed, the certificate is its own signer, so its subject must be filled in before
  // it is copied as the issuer name below.
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  Check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) == 1,
        "set the issuer");

  AddExtension(certificate.get(), signer, NID_basic_constraints,
               isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(certificate.get(), signer, NID_key_usage,
               isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // "hash" is computed from the certificate's public key, so the key has to be set before this
  // point.
  AddExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  // "keyid" copies the issuer's subject key identifier; an issuer made by this function has one
  // from the step above.
  if (issuer != nullptr) AddExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
  if (!isCa) AddExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  if (!subjectAltNames.empty())
    AddExtension(certificate.get(), signer, NID_subject_alt_name, subjectAltNames);

  // Signing comes last because the signature covers all fields and extensions set above; a later
  // change would invalidate it. X509_sign returns the signature's length, hence the test for more
  // than 0. Without an issuerKey the certificate's own key signs.
  Check(X509_sign(certificate.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0,
        "sign the certificate");
  return certificate;
}

TestCertificate Describe(X509* certificate, EVP_PKEY* key) {
  TestCertificate out;
  out.CertificateDer = Der(certificate, i2d_X509, "encode the certificate");
  {
    BioPtr bio = MemoryBio();
    Check(PEM_write_bio_X509(bio.get(), certificate) == 1, "write the certificate as PEM");
    out.CertificatePem = BioText(bio.get());
  }
  {
    // i2d_PrivateKey would write SEC1; the PKCS#8 wrapper is what loaders expect.
    Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key));
    Check(pkcs8 != nullptr, "wrap the key in PKCS#8");
    out.PrivateKeyDer = Der(pkcs8.get(), i2d_PKCS8_PRIV_KEY_INFO, "encode the PKCS#8 key");
    BioPtr bio = MemoryBio();
    Check(PEM_write_bio_PKCS8_PRIV_KEY_INFO(bio.get(), pkcs8.get()) == 1,
          "write the key as PEM");
    out.PrivateKeyPem = BioText(bio.get());
  }
  // The public key is borrowed from the certificate and not freed here. i2d_PUBKEY includes the
  // algorithm and curve with the key, so the hash below covers those too.
  out.SpkiDer = Der(X509_get0_pubkey(certificate), i2d_PUBKEY, "encode the public key");
  // EVP_Digest writes through a raw pointer and does not grow the vector, so the 32 bytes of a
  // SHA-256 must exist beforehand.
  out.SpkiSha256.resize(32);
  unsigned int length = 0;
  Check(EVP_Digest(out.SpkiDer.data(), out.SpkiDer.size(), out.SpkiSha256.data(), &length,
                   EVP_sha256(), nullptr) == 1 &&
            length == 32,
        "hash the public key");
  return out;
}

}  // namespace

// The certificate is loaded first, so that OpenSSL can check the private key against it and reject
// a pair that does not match.
void TestCertificate::UseIn(boost::asio::ssl::context& context) const {
  context.use_certificate(boost::asio::buffer(CertificateDer), boost::asio::ssl::context::asn1);
  context.use_private_key(boost::asio::buffer(PrivateKeyDer), boost::asio::ssl::context::asn1);
}

void TestCertificate::TrustIn(boost::asio::ssl::context& context) const {
  // Asio reads certificate authorities in PEM only.
  context.add_certificate_authority(boost::asio::buffer(CertificatePem));
}

// Key and Cert stay as live OpenSSL objects for signing leaves; Described is the encoded form
// given to callers.
struct TestCertificateAuthority::Impl {
  PkeyPtr Key;
  X509Ptr Cert;
  TestCertificate Described;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName)
    : impl_(std::make_unique<Impl>()) {
  const auto now = std::chrono::system_clock::now();
  impl_->Key = GenerateP256Key();
  impl_->Cert = MakeCertificate(impl_->Key.get(), commonName, true, "", now - std::chrono::hours(1),
                                now + std::chrono::hours(24 * 365), nullptr, nullptr);
  impl_->Described = Describe(impl_->Cert.get(), impl_->Key.get());
}

// The destructor and moves are defaulted here, where Impl is complete, because unique_ptr needs
// the full type to delete it.
TestCertificateAuthority::~TestCertificateAuthority() = default;
TestCertificateAuthority::TestCertificateAuthority(TestCertificateAuthority&&) noexcept = default;
TestCertificateAuthority& TestCertificateAuthority::operator=(TestCertificateAuthority&&) noexcept =
    default;

// The reference points into the heap-allocated Impl, so it stays valid when the authority is
// moved. A moved-from authority has no Impl and must not be asked for its certificate.
const TestCertificate& TestCertificateAuthority::Certificate() const noexcept {
  return impl_->Described;
}

// The leaf's key is kept nowhere but in the returned value, as encoded bytes; the authority itself
// is unchanged.
TestCertificate TestCertificateAuthority::IssueLeaf(const CertificateOptions& options) const {
  PkeyPtr key = GenerateP256Key();
  X509Ptr leaf = MakeCertificate(key.get(), options.CommonName, false, SubjectAltNames(options),
                                 options.NotBefore, options.NotAfter, impl_->Cert.get(),
                                 impl_->Key.get());
  return Describe(leaf.get(), key.get());
}

TestCertificate MakeSelfSignedLeaf(const CertificateOptions& options) {
  PkeyPtr key = GenerateP256Key();
  X509Ptr leaf = MakeCertificate(key.get(), options.CommonName, false, SubjectAltNames(options),
                                 options.NotBefore, options.NotAfter, nullptr, nullptr);
  return Describe(leaf.get(), key.get());
}

namespace {

TestPki MakePki() {
  TestCertificateAuthority authority;
  const auto now = std::chrono::system_clock::now();

  // Only the validity differs from the default: it runs from 30 days ago to 24 hours ago, so names
  // and chain still match and the dates are what fails.
  CertificateOptions expired;
  expired.NotBefore = now - std::chrono::hours(24 * 30);
  expired.NotAfter = now - std::chrono::hours(24);

  CertificateOptions wrongHost;
  wrongHost.CommonName = kWrongHostName;
  wrongHost.DnsNames = {kWrongHostName};
  wrongHost.IpAddresses = {};

  TestCertificate leaf = authority.IssueLeaf();
  TestCertificate expiredLeaf = authority.IssueLeaf(expired);
  TestCertificate wrongHostLeaf = authority.IssueLeaf(wrongHost);
  TestCertificate selfSigned = MakeSelfSignedLeaf();
  // The authority can only be moved, not copied, and is moved after its last leaf is issued. The
  // order of the values must follow the fields of TestPki.
  return TestPki{std::move(authority), std::move(leaf), std::move(expiredLeaf),
                 std::move(wrongHostLeaf), std::move(selfSigned)};
}

}  // namespace

const TestPki& TestPki::Shared() {
  // Initialization of a function-local static is thread-safe, so concurrent first callers wait for
  // a single MakePki. If it throws, the next call tries again.
  static const TestPki pki = MakePki();
  return pki;
}

boost::asio::ssl::context MakeServerContext(const TestCertificate& certificate) {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
  certificate.UseIn(context);
  return context;
}

boost::asio::ssl::context MakeVerifyingClientContext(const TestCertificate& authority,
                                                     const std::string& host) {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  authority.TrustIn(context);
  // With verify_peer a failed check aborts the handshake; without it a client would carry on
  // regardless. The callback then adds the host name check to OpenSSL's chain check, which on its
  // own does not compare names.
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  context.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return context;
}

}  // namespace dravin::testing
