#pragma once
// The data-plane session agreed in a peer handshake: an 8-byte id and a
// 32-byte key. Immutable; copies share the same buffers, which are wiped when
// the last copy goes. Equality and hash go by those buffers' identity, not by
// content, and the text form never shows either of them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "dravin/identity/secret_bytes.hpp"

namespace dravin {

class SessionCredentials {
 public:
  static constexpr std::size_t SessionIdSize = 8;
  static constexpr std::size_t KeySize = 32;

  // Fails with ArgumentException unless the sizes are 8 and 32.
  SessionCredentials(SecretBytes sessionId, SecretBytes key);

  std::span<const std::uint8_t> SessionId() const noexcept { return sessionId_->View(); }
  std::span<const std::uint8_t> Key() const noexcept { return key_->View(); }
  // The id read as an unsigned 64-bit little-endian number: the data plane's
  // session number.
  std::uint64_t SessionIdValue() const noexcept;

  // "SessionCredentials { SessionId = <hidden>, Key = <hidden>, SessionIdValue = 1 }"
  std::string ToString() const;

  friend bool operator==(const SessionCredentials& a, const SessionCredentials& b) noexcept {
    return a.sessionId_ == b.sessionId_ && a.key_ == b.key_;
  }
  std::size_t Hash() const noexcept;

 private:
  std::shared_ptr<const SecretBytes> sessionId_;
  std::shared_ptr<const SecretBytes> key_;
};

inline std::ostream& operator<<(std::ostream& out, const SessionCredentials& credentials) {
  return out << credentials.ToString();
}

}  // namespace dravin

template <>
struct std::hash<dravin::SessionCredentials> {
  std::size_t operator()(const dravin::SessionCredentials& credentials) const noexcept { return credentials.Hash(); }
};
