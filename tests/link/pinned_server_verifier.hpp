#pragma once
// The server check of a node whose operator set names the given server
// keys, without the operator-set chain around them.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dravin/hosting/server_verifier.hpp"
#include "dravin/identity/server_signature.hpp"

namespace dravin::testing {

class PinnedServerVerifier final : public IServerVerifier {
 public:
  explicit PinnedServerVerifier(std::vector<std::vector<std::uint8_t>> serverKeys) : keys_(std::move(serverKeys)) {}

  bool HasKeys() const override { return !keys_.empty(); }
  bool Verify(std::string_view context, std::span<const std::uint8_t> payload,
              std::span<const std::uint8_t> signature) const override {
    for (const auto& key : keys_) {
      if (ServerSignature::Verify(key, context, payload, signature)) return true;
    }
    return false;
  }

 private:
  std::vector<std::vector<std::uint8_t>> keys_;
};

}  // namespace dravin::testing
