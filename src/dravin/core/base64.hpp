#pragma once
// Base64 in the two forms the node speaks: the standard alphabet with padding
// (RFC 4648 section 4) and the URL-safe alphabet (section 5). Decoding is
// strict about the alphabet, the padding and the length, unlike OpenSSL's
// block decoder, so that a text either means exactly one byte string or is
// refused.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dravin {

struct Base64 {
  // Standard alphabet, always padded to a multiple of four characters.
  static std::string Encode(std::span<const std::uint8_t> bytes);
  static std::string Encode(std::string_view bytes);

  // Standard alphabet with padding. Blanks, tabs, carriage returns and line
  // feeds anywhere in the text are ignored; everything else must be a
  // complete, padded encoding. The unused low bits of the last character are
  // not checked. None when the text is not valid; the empty text decodes to
  // no bytes.
  static std::optional<std::vector<std::uint8_t>> Decode(std::string_view text);

  // URL-safe alphabet, without padding.
  static std::string EncodeUrl(std::span<const std::uint8_t> bytes);
  static std::string EncodeUrl(std::string_view bytes);

  // URL-safe alphabet; padding is optional but, when present, must complete
  // the last group. No white space is allowed.
  static std::optional<std::vector<std::uint8_t>> DecodeUrl(std::string_view text);
};

}  // namespace dravin
