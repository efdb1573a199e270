#pragma once
// What the operator types reaches the panel and the certificate unchanged or
// not at all: text that is not UTF-8 is refused rather than repaired, since
// a repaired join token would no longer match the proof made over it.

#include <string_view>

namespace dravin {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text) noexcept;

}  // namespace dravin
