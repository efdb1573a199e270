#pragma once
// Splits one fuzz input into the pieces a target needs. Running out of bytes
// is not an error: every piece is then shorter or zero, so any input maps to
// some well-defined case and the fuzzer never wastes runs on rejects.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  std::uint8_t Byte() {
    if (bytes_.empty()) return 0;
    const std::uint8_t b = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return b;
  }

  std::uint16_t U16() {
    const std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | (Byte() << 8));
  }

  std::span<const std::uint8_t> Take(std::size_t n) {
    n = std::min(n, bytes_.size());
    const auto part = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return part;
  }

  // A piece led by its 16-bit little-endian length.
  std::span<const std::uint8_t> Sized() { return Take(U16()); }

  std::span<const std::uint8_t> Rest() { return Take(bytes_.size()); }
  bool Empty() const noexcept { return bytes_.empty(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

inline std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A broken invariant: abort so that libFuzzer keeps the input.
[[noreturn]] inline void Broken() { std::abort(); }

inline void Require(bool holds) {
  if (!holds) Broken();
}

}  // namespace varnel::fuzz
