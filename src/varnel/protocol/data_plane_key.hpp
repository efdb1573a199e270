#pragma once
// The data session's key, prepared once for the tags of the data plane.
//
// Every datagram that arrives is verified, so setting an HMAC key up per
// packet would cost more than the datagram's own handling. A DataPlaneKey
// keys one HMAC-SHA256 context at construction and never uses it for a tag
// itself: a tag borrows a keyed copy from the key's own small pool (one
// spare slot taken with an atomic exchange, a locked list behind it for
// threads tagging under the same key at once), resets it and gives it back.
// The cost of a tag therefore does not depend on how many keys a thread
// uses, and no OpenSSL context is ever touched by two threads at once.
//
// Copies of a DataPlaneKey share the keyed state, which is wiped (OpenSSL
// clears MAC keys when it frees them) when the last copy goes or, for every
// copy at once, on Release(). A released or moved-from key refuses to tag
// with InvalidOperationException. All members are safe to call from any
// number of threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace varnel {

class DataPlaneKey {
 public:
  static constexpr std::size_t KeySize = 32;
  static constexpr std::size_t TagSize = 16;

  // Throws dravin::ArgumentException for a key that is not 32 bytes, and
  // dravin::CryptographicException when OpenSSL cannot set up the MAC. The
  // bytes are not kept.
  explicit DataPlaneKey(std::span<const std::uint8_t> key);

  DataPlaneKey(const DataPlaneKey&) = default;
  DataPlaneKey& operator=(const DataPlaneKey&) = default;
  DataPlaneKey(DataPlaneKey&&) noexcept = default;
  DataPlaneKey& operator=(DataPlaneKey&&) noexcept = default;

  // Writes the first 16 bytes of HMAC-SHA256 of `data` into `tag`.
  void ComputeTag(std::span<const std::uint8_t> data, std::span<std::uint8_t, TagSize> tag) const;

  // Recomputes the tag of `data` and compares it with `tag` in fixed time.
  bool CheckTag(std::span<const std::uint8_t> data, std::span<const std::uint8_t, TagSize> tag) const;

  // Frees the key material of this key and all its copies now; a context
  // lent out at that moment is freed when its tag is done. Repeating it, or
  // calling it on a moved-from key, does nothing.
  void Release() const noexcept;

  // False after Release() and for a moved-from key.
  bool Usable() const noexcept;

  class State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace varnel
