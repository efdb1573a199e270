#pragma once
// Bytes of a secret (an ECDH result, a derived key). The buffer is wiped when
// it is released and never reallocated, so no stray copy is left behind; the
// type has no text form that shows its content.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>

namespace dravin {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size);
  // A copy of `bytes`.
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* Data() noexcept { return data_.get(); }
  const std::uint8_t* Data() const noexcept { return data_.get(); }
  std::size_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> View() const noexcept { return {data_.get(), size_}; }
  std::span<std::uint8_t> Span() noexcept { return {data_.get(), size_}; }

  // A wiped-on-release copy of `count` bytes from `offset`.
  SecretBytes Slice(std::size_t offset, std::size_t count) const;

  // Wipes and releases the buffer; the object is then empty.
  void Clear() noexcept;

  // "SecretBytes { Size = 32 }": the length, never the content.
  std::string ToString() const;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

inline std::ostream& operator<<(std::ostream& out, const SecretBytes& secret) {
  return out << secret.ToString();
}

}  // namespace dravin
