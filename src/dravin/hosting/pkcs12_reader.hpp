#pragma once
// Opens the password-less PKCS#12 file that holds the node's TLS certificate
// and key. OpenSSL sets no bounds on what such a file may ask of it, and a
// hostile file can declare key derivations that run for hours, so the file's
// structure is walked first and refused when it goes beyond the limits;
// only then is anything derived, and each derivation once.

#include <cstdint>
#include <span>

#include "dravin/identity/openssl_handles.hpp"

namespace dravin {

struct Pkcs12Limits {
  // Iterations of the integrity check's key derivation.
  std::int64_t MaxMacIterations = 300000;
  // Iterations of any one key derivation of an encryption.
  std::int64_t MaxIterations = 300000;
  // Iterations of all key derivations together, the integrity check's
  // included, and so is a second attempt with the other spelling of "no
  // password" while the file's own is not yet known.
  std::int64_t MaxTotalIterations = 1000000;
  // Key bags, plain and encrypted.
  std::int64_t MaxKeys = 200;
  // Certificate bags.
  std::int64_t MaxCertificates = 200;
};

struct Pkcs12Contents {
  // The certificate paired with the key, or else the first certificate.
  UniqueX509 Certificate;
  // The certificate's private key; null when the file holds none for it.
  UniquePkey Key;
};

struct Pkcs12Reader {
  // Reads a DER PKCS#12 file without a password (none at all, or the empty
  // one). Fails with CryptographicException for a file beyond the limits,
  // one that is not readable PKCS#12, or one without a certificate.
  static Pkcs12Contents Read(std::span<const std::uint8_t> der, const Pkcs12Limits& limits = {});
};

}  // namespace dravin
