/*
 * Holds a session's id and key in shared read-only buffers, so copying credentials copies no
 * secret bytes.
 */
#include "dravin/identity/session_credentials.hpp"

#include "dravin/core/errors.hpp"

namespace dravin {

SessionCredentials::SessionCredentials(SecretBytes sessionId, SecretBytes key) {
  // SessionIdValue reads 8 bytes without a check of its own and relies on this one.
  if (sessionId.Size() != SessionIdSize || key.Size() != KeySize) {
    throw ArgumentException("session credentials need an 8-byte id and a 32-byte key, not " +
                            std::to_string(sessionId.Size()) + " and " + std::to_string(key.Size()) + " bytes");
  }
  sessionId_ = std::make_shared<const SecretBytes>(std::move(sessionId));
  key_ = std::make_shared<const SecretBytes>(std::move(key));
}

std::uint64_t SessionCredentials::SessionIdValue() const noexcept {
  std::uint64_t value = 0;
  const auto id = SessionId();
  // The first byte is the lowest: 1, 2 and six zeros give 1 + 2 * 256 = 513. Widening comes first
  // because an int cannot be shifted by 56.
  for (std::size_t i = 0; i < SessionIdSize; ++i) value |= std::uint64_t{id[i]} << (8 * i);
  return value;
}

std::string SessionCredentials::ToString() const {
  return "SessionCredentials { SessionId = <hidden>, Key = <hidden>, SessionIdValue = " +
         std::to_string(SessionIdValue()) + " }";
}

std::size_t SessionCredentials::Hash() const noexcept {
  // Hashes addresses to agree with operator==, so separately built credentials with equal bytes
  // count as different.
  const std::size_t a = std::hash<const void*>{}(sessionId_.get());
  const std::size_t b = std::hash<const void*>{}(key_.get());
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

}  // namespace dravin
