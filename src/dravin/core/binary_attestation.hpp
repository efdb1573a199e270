#pragma once
// What a node tells the panel about the program it runs: the running
// program's hash with the installed release manifest and its signature.
// Sent with the server-link authentication as "binary", "release" and
// "release_sig".

#include <optional>
#include <string>

namespace dravin {

struct BinaryAttestation {
  // Lower-case hex SHA-256 of the running program file.
  std::optional<std::string> Sha256;
  // The installed release manifest.
  std::optional<std::string> Manifest;
  // The installed release signature.
  std::optional<std::string> Signature;

  bool operator==(const BinaryAttestation&) const = default;

  // "BinaryAttestation { Sha256 = ..., Manifest = ..., Signature = ... }";
  // an absent value shows nothing.
  std::string ToString() const;
};

}  // namespace dravin
