#pragma once
// What the server link asks about the panel's identity: whether the panel
// must prove it, and whether a given proof holds.

#include <cstdint>
#include <span>
#include <string_view>

namespace dravin {

class IServerVerifier {
 public:
  virtual ~IServerVerifier() = default;

  // True when the panel is known by at least one server key and so must
  // sign.
  virtual bool HasKeys() const = 0;
  // True when one of the known server keys made `signature` over `payload`
  // for `context`.
  virtual bool Verify(std::string_view context, std::span<const std::uint8_t> payload,
                      std::span<const std::uint8_t> signature) const = 0;
};

}  // namespace dravin
