#pragma once
// Text that crosses the enrollment tool's edges. What the operator types
// reaches the panel and the certificate unchanged or not at all: text that
// is not UTF-8 is refused rather than repaired, since a repaired join token
// would no longer match the proof made over it. What the panel sends reaches
// the terminal only with its control characters made visible, so that it
// can neither steer the terminal nor add a line of its own.

#include <string>
#include <string_view>

namespace dravin {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text) noexcept;

// Whether `text` holds a C0 control (U+0000..U+001F), DEL (U+007F) or a C1
// control (U+0080..U+009F, in its UTF-8 form).
bool HasControlCharacters(std::string_view text) noexcept;

// `text` for one line of a terminal: every C0 control, DEL and every byte of
// an ill-formed UTF-8 sequence as "\xNN", every C1 control as "\u{NN}"
// (lower-case hexadecimal), everything else unchanged.
std::string EscapeControlCharacters(std::string_view text);

}  // namespace dravin
