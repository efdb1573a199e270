#pragma once
// The hash, MAC, key-derivation and random functions of the node, over
// OpenSSL's EVP interfaces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dravin/identity/secret_bytes.hpp"

namespace dravin {

struct Crypto {
  static constexpr std::size_t Sha256Size = 32;
  using Sha256Digest = std::array<std::uint8_t, Sha256Size>;

  static Sha256Digest Sha256(std::span<const std::uint8_t> data);
  static Sha256Digest Sha256(std::string_view text);
  // 64 lower-case hexadecimal digits of SHA-256 over the text's bytes.
  static std::string Sha256Hex(std::string_view text);

  static Sha256Digest HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

  // HKDF-SHA256 (RFC 5869), extract then expand. An empty salt is the RFC's
  // zero-length salt.
  static SecretBytes HkdfSha256(std::span<const std::uint8_t> inputKey, std::span<const std::uint8_t> salt,
                                std::span<const std::uint8_t> info, std::size_t length);

  // Fills `out` from the cryptographically secure random source.
  static void RandomBytes(std::span<std::uint8_t> out);

  // Equal lengths and equal bytes; the time taken depends only on the length.
  static bool FixedTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

  static std::span<const std::uint8_t> AsBytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
};

}  // namespace dravin
