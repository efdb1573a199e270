#pragma once
// The verified content of an operator-set statement: which passkeys are
// operator keys, for which relying party and web origins, and which public
// keys the panel's servers sign with.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace dravin {

struct OperatorKey {
  std::string CredentialId;
  // The passkey's ECDSA public key as DER SubjectPublicKeyInfo.
  std::vector<std::uint8_t> PublicKeySpki;

  // "OperatorKey { CredentialId = c1, PublicKeySpki = <bytes> }"
  std::string ToString() const;
  friend bool operator==(const OperatorKey&, const OperatorKey&) = default;
};

struct OperatorSet {
  // 1 for the genesis, one more per statement.
  std::int32_t Version = 0;
  // "0" for the genesis, else the hash of the previous statement.
  std::string Previous;
  // The WebAuthn relying party id.
  std::string RpId;
  // The allowed WebAuthn origins, in the statement's order (an empty entry
  // is kept as an empty origin).
  std::vector<std::string> Origins;
  // At least one operator key.
  std::vector<OperatorKey> Keys;
  // The panel's server public keys as DER SubjectPublicKeyInfo; maybe none.
  std::vector<std::vector<std::uint8_t>> Servers;

  // The record's fields in braces; byte fields show a placeholder.
  std::string ToString() const;
  friend bool operator==(const OperatorSet&, const OperatorSet&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const OperatorKey& key) { return out << key.ToString(); }
inline std::ostream& operator<<(std::ostream& out, const OperatorSet& set) { return out << set.ToString(); }

}  // namespace dravin
