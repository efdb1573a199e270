#pragma once
// The self-signed TLS certificate of a new node, made once at enrollment and
// stored as tls.pfx: the node's identity towards agents, which pin it by the
// hash of its public key.

#include <chrono>
#include <string_view>

#include "dravin/core/time_provider.hpp"
#include "dravin/identity/secret_bytes.hpp"

namespace dravin {

// A fresh P-256 key and a self-signed ECDSA-SHA256 certificate for it,
// exported as password-less PKCS#12 bytes; the key and the certificate
// object are released before it returns.
//
// Subject and issuer are one common-name attribute holding `nodeName` as it
// stands: the name is never read as a distinguished name, so a comma or an
// "=" in it cannot add attributes. Valid from one day before the time
// source's current UTC time to `validity` after it; key usage digital
// signature (critical), extended key usage server then client
// authentication; a random positive 127-bit serial number.
//
// Fails with ArgumentException for a name that is not valid UTF-8 and with
// CryptographicException when OpenSSL fails.
SecretBytes CreateTlsPfx(std::string_view nodeName, std::chrono::seconds validity, const TimeProvider& time);

}  // namespace dravin
