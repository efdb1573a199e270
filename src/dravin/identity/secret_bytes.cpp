/*
 * Owns the heap buffer of a secret and overwrites it before release. The destructor and move
 * assignment both go through Clear, and a move hands the buffer over without copying it.
 */
#include "dravin/identity/secret_bytes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "dravin/core/errors.hpp"

namespace dravin {

SecretBytes::SecretBytes(std::size_t size) : data_(new std::uint8_t[size]()), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

SecretBytes::~SecretBytes() { Clear(); }

// Moving a unique_ptr empties it but a plain size would stay, so the size is set to 0 to match.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // On self-assignment Clear would wipe the very bytes to be kept.
  if (this != &other) {
    Clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes SecretBytes::Slice(std::size_t offset, std::size_t count) const {
  // Subtracting avoids overflow: offset 8 plus a huge count could wrap to a small sum and pass.
  if (offset > size_ || count > size_ - offset) {
    throw ArgumentOutOfRangeException("slice of " + std::to_string(count) + " bytes at " +
                                      std::to_string(offset) + " is outside a secret of " +
                                      std::to_string(size_) + " bytes");
  }
  return SecretBytes(View().subspan(offset, count));
}

void SecretBytes::Clear() noexcept {
  // Unlike a plain memset before a release, OPENSSL_cleanse is not optimised away.
  if (data_) OPENSSL_cleanse(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

std::string SecretBytes::ToString() const { return "SecretBytes { Size = " + std::to_string(size_) + " }"; }

}  // namespace dravin
