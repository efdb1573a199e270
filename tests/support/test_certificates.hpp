#pragma once
// Certificates for loopback TLS, made in memory when a test runs: a test CA
// with leaves it signs, and self-signed leaves for key pinning. All keys are
// ECDSA P-256. Nothing is read from or written to disk.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace dravin::testing {

using CertBytes = std::vector<std::uint8_t>;

struct CertificateOptions {
  std::string CommonName = "localhost";
  std::vector<std::string> DnsNames = {"localhost"};
  // IPv4 or IPv6 literals.
  std::vector<std::string> IpAddresses = {"127.0.0.1", "::1"};
  std::chrono::system_clock::time_point NotBefore =
      std::chrono::system_clock::now() - std::chrono::hours(1);
  std::chrono::system_clock::time_point NotAfter =
      std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
};

// A certificate with its private key, in both encodings.
struct TestCertificate {
  std::string CertificatePem;
  CertBytes CertificateDer;
  std::string PrivateKeyPem;  // PKCS#8, unencrypted ("BEGIN PRIVATE KEY")
  CertBytes PrivateKeyDer;    // PKCS#8
  CertBytes SpkiDer;          // the certificate's SubjectPublicKeyInfo
  CertBytes SpkiSha256;       // SHA-256 of SpkiDer, 32 bytes: the pin of this key

  // Presents this certificate and key from a server (or client) context.
  void UseIn(boost::asio::ssl::context& context) const;
  // Trusts this certificate as an anchor (for a CA, or a self-signed leaf).
  void TrustIn(boost::asio::ssl::context& context) const;
};

// A self-signed CA (basicConstraints CA:TRUE) that issues leaves.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& commonName = "Dravin Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(TestCertificateAuthority&&) noexcept;
  TestCertificateAuthority& operator=(TestCertificateAuthority&&) noexcept;

  const TestCertificate& Certificate() const noexcept;
  // A fresh key and a leaf certificate for it, signed by this CA.
  TestCertificate IssueLeaf(const CertificateOptions& options = {}) const;
  // Makes a client context trust this CA.
  void TrustIn(boost::asio::ssl::context& context) const { Certificate().TrustIn(context); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh key and a self-signed leaf (CA:FALSE) for it.
TestCertificate MakeSelfSignedLeaf(const CertificateOptions& options = {});

// One CA and the leaves most tests need, made once per process.
struct TestPki {
  TestCertificateAuthority Authority;
  TestCertificate Leaf;            // by Authority: localhost, 127.0.0.1, ::1
  TestCertificate ExpiredLeaf;     // by Authority: same names, ended yesterday
  TestCertificate WrongHostLeaf;   // by Authority: only "wrong-host.invalid"
  TestCertificate SelfSignedLeaf;  // self-signed: localhost, 127.0.0.1, ::1

  static const TestPki& Shared();
};

inline constexpr const char* kWrongHostName = "wrong-host.invalid";

// A TLS server context presenting `certificate`.
boost::asio::ssl::context MakeServerContext(const TestCertificate& certificate);

// A TLS client context that checks the chain against `authority` and the
// peer's name against `host` (a DNS name or an IP literal), with SNI left to
// the caller (SSL_set_tlsext_host_name on the stream).
boost::asio::ssl::context MakeVerifyingClientContext(const TestCertificate& authority,
                                                     const std::string& host);

}  // namespace dravin::testing
