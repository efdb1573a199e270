#pragma once
// The identifiers of the measurement protocol. Probes, line tasks and tests
// are named by opaque texts that the control side chooses; result chunks by a
// time-ordered UUID that the probe makes. All four travel in JSON as plain
// strings (see dravin::json::StringId).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "dravin/core/time_provider.hpp"

namespace varnel {

// An opaque text identifier. One made without a value has no text, which is
// not the same as the empty text: the first is written as JSON null, the
// second as "".
template <class Tag>
class TextId {
 public:
  TextId() = default;
  explicit TextId(std::string value) : value_(std::move(value)) {}

  static TextId FromText(std::string text) { return TextId(std::move(text)); }

  // The identifier's text; none for an identifier made without one.
  const std::optional<std::string>& Text() const noexcept { return value_; }
  const std::optional<std::string>& Value() const noexcept { return value_; }
  bool HasText() const noexcept { return value_.has_value(); }
  // The text, or the empty text for an identifier without one.
  const std::string& ToString() const noexcept {
    static const std::string empty;
    return value_ ? *value_ : empty;
  }

  friend bool operator==(const TextId&, const TextId&) = default;
  friend auto operator<=>(const TextId&, const TextId&) = default;

 private:
  std::optional<std::string> value_;
};

template <class Tag>
std::ostream& operator<<(std::ostream& out, const TextId<Tag>& id) {
  return id.HasText() ? out << *id.Text() : out << "(none)";
}

struct ProbeIdTag {};
struct TaskIdTag {};
struct TestIdTag {};

// A probe's node id.
using ProbeId = TextId<ProbeIdTag>;
// A standing measurement task (line task), chosen by the agent or panel.
using TaskId = TextId<TaskIdTag>;
// One test run, shared by all its phases.
using TestId = TextId<TestIdTag>;

// One result chunk: a version-7 UUID, also the chunk's key in the outbox.
// The default identifier is the all-zero UUID.
class ChunkId {
 public:
  using ByteArray = std::array<std::uint8_t, 16>;
  static constexpr std::size_t kSize = 16;

  constexpr ChunkId() = default;
  explicit constexpr ChunkId(const ByteArray& bytes) : bytes_(bytes) {}

  // A new identifier from the current UTC time of `time` and the strong
  // random source. Throws CryptographicException when that source fails.
  static ChunkId New(const dravin::TimeProvider& time);

  // Reads the hyphenated form (any letter case), the 32 digits alone, or the
  // hyphenated form in braces or parentheses; surrounding white space is
  // ignored. Throws FormatException for any other text.
  static ChunkId Parse(std::string_view text);
  static std::optional<ChunkId> TryParse(std::string_view text) noexcept;

  // From the 16 bytes in text order; throws ArgumentException for another size.
  static ChunkId FromBytes(std::span<const std::uint8_t> bytes);

  // The identifier converter's side: the text form is always present.
  static ChunkId FromText(std::string text) { return Parse(text); }
  std::optional<std::string> Text() const { return ToString(); }

  // 36 characters: lower-case hexadecimal in groups of 8-4-4-4-12.
  std::string ToString() const;

  // The 16 bytes in the order of the text form (network byte order).
  const ByteArray& Bytes() const noexcept { return bytes_; }
  const ByteArray& Value() const noexcept { return bytes_; }

  friend bool operator==(const ChunkId&, const ChunkId&) = default;
  // Byte order, which is also the order of the text forms and, for
  // identifiers from different milliseconds, of their creation times.
  friend auto operator<=>(const ChunkId&, const ChunkId&) = default;

 private:
  ByteArray bytes_{};
};

inline std::ostream& operator<<(std::ostream& out, const ChunkId& id) { return out << id.ToString(); }

}  // namespace varnel

template <class Tag>
struct std::hash<varnel::TextId<Tag>> {
  std::size_t operator()(const varnel::TextId<Tag>& id) const noexcept {
    return id.Text() ? std::hash<std::string>{}(*id.Text()) : 0;
  }
};

template <>
struct std::hash<varnel::ChunkId> {
  std::size_t operator()(const varnel::ChunkId& id) const noexcept {
    const auto& b = id.Bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
