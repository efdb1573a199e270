#pragma once
// AES-256-GCM sealing of server-link frames: one key and one strictly
// increasing 64-bit counter per direction, and the sender's direction byte in
// the associated data, so that a frame can be neither replayed, reordered,
// reflected nor dropped unnoticed.
//
// Sealed frame: counter (8, big-endian) | ciphertext of kind byte and payload
// | tag (16). Nonce: 4 zero bytes, then the counter big-endian. Associated
// data: the sender's direction byte, then the counter big-endian.
//
// Seal and TryOpen may run at the same time (the two directions of one
// connection). Callers must put sealed frames on the wire in counter order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "dravin/identity/ephemeral_key.hpp"
#include "dravin/identity/openssl_handles.hpp"
#include "dravin/identity/secret_bytes.hpp"

namespace dravin {

// Which end of the server link a cipher is for. The node sends with direction
// byte 0 and the first half of the derived keys; the panel the other way
// round. Only the node's side runs in production; the loopback panel of the
// tests uses the other.
enum class LinkSide { Node, Panel };

class LinkCipher {
 public:
  static constexpr std::size_t CounterSize = 8;
  static constexpr std::size_t TagSize = 16;
  static constexpr std::size_t KeySize = 32;
  // Counter, kind byte and tag: the size of a frame with an empty payload.
  static constexpr std::size_t Overhead = CounterSize + 1 + TagSize;

  // The cipher of `side` for one connection, keyed from the ephemeral
  // agreement and the salt text (its UTF-8 bytes as they were received).
  static std::unique_ptr<LinkCipher> Create(const EphemeralKey& own, std::span<const std::uint8_t> peerSpki,
                                            std::string_view salt, LinkSide side = LinkSide::Node);

  // The 64 bytes both sides derive: HKDF-SHA256 over the raw agreement, salt =
  // the salt text's bytes, info = link label, SHA-256 of the panel's key,
  // SHA-256 of the node's key.
  static SecretBytes DeriveKeys(const EphemeralKey& own, std::span<const std::uint8_t> peerSpki,
                                std::string_view salt, LinkSide side = LinkSide::Node);

  // A cipher from explicit 32-byte keys and direction bytes.
  LinkCipher(std::span<const std::uint8_t> sendKey, std::span<const std::uint8_t> receiveKey,
             std::uint8_t sendDirection, std::uint8_t receiveDirection);
  LinkCipher(const LinkCipher&) = delete;
  LinkCipher& operator=(const LinkCipher&) = delete;

  // Seals the kind byte and the payload under the next send counter; the
  // first frame carries counter 0. Fails with ObjectDisposedException after
  // Dispose and InvalidOperationException when the counter is exhausted.
  std::vector<std::uint8_t> Seal(std::uint8_t kind, std::span<const std::uint8_t> payload);

  // Opens the frame carrying exactly the expected receive counter. Every
  // problem (too short, another counter, a failed tag) gives false with kind 0
  // and an empty payload, and leaves the receive counter unchanged.
  bool TryOpen(std::span<const std::uint8_t> frame, std::uint8_t& kind, std::vector<std::uint8_t>& payload);

  std::int64_t SendCounter() const;
  std::int64_t ReceiveCounter() const;

  // Wipes both keys; Seal then fails and TryOpen refuses every frame.
  void Dispose() noexcept;

 private:
  struct Direction {
    std::shared_ptr<const SecretBytes> Key;
    std::uint8_t Byte = 0;
    std::int64_t Counter = 0;
  };

  UniqueCipher aes_;
  mutable std::mutex mutex_;
  Direction send_;
  Direction receive_;
};

}  // namespace dravin
