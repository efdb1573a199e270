#pragma once
// The data session's key, prepared once for the tags of the data plane.
//
// Every datagram that arrives is verified, so setting an HMAC key up per
// packet would cost more than the datagram's own handling. A DataPlaneKey
// keys one HMAC-SHA256 context at construction and never uses it for a tag
// itself; each thread that computes a tag under the key gets its own copy of
// that keyed context, made on the thread's first use and reset (not re-keyed)
// for every later tag. No OpenSSL context is ever touched by two threads.
//
// Copies of a DataPlaneKey share the keyed state; all members are safe to
// call from any number of threads at once.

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
  // dravin::CryptographicException when OpenSSL cannot set up the MAC.
  explicit DataPlaneKey(std::span<const std::uint8_t> key);

  // Writes the first 16 bytes of HMAC-SHA256 of `data` into `tag`.
  void ComputeTag(std::span<const std::uint8_t> data, std::span<std::uint8_t, TagSize> tag) const;

  // Recomputes the tag of `data` and compares it with `tag` in fixed time.
  bool CheckTag(std::span<const std::uint8_t> data, std::span<const std::uint8_t, TagSize> tag) const;

  class State;

 private:
  std::shared_ptr<const State> state_;
};

}  // namespace varnel
