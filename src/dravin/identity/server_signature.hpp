#pragma once
// A panel server's signature over a payload for one context: ECDSA/SHA-256
// in the P1363 form over "dravin-1|server|<context>|<base64 payload>".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dravin {

struct ServerSignature {
  // The text a server signs for this context and payload.
  static std::string SignedText(std::string_view context, std::span<const std::uint8_t> payload);

  // True when the signature is valid for the server key; an unusable key or
  // signature gives false.
  static bool Verify(std::span<const std::uint8_t> serverSpki, std::string_view context,
                     std::span<const std::uint8_t> payload, std::span<const std::uint8_t> signature) noexcept;
};

}  // namespace dravin
