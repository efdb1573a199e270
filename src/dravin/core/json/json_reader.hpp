#pragma once
// Strict JSON parsing shared by every reader of outside input: nesting up to
// 64 levels, no comments, no trailing commas, valid UTF-8 only; a later
// duplicate member replaces an earlier one.

#include <boost/json/value.hpp>
#include <cstdint>
#include <span>
#include <string_view>

namespace dravin::json {

constexpr std::size_t kMaxDepth = 64;

// Throws JsonException with the parser's text and the byte offset.
boost::json::value Parse(std::string_view text);
// The same for UTF-8 bytes as they come off a file or a frame.
boost::json::value Parse(std::span<const std::uint8_t> bytes);

// Parsing takes 12 to 27 times the text's size in memory (an array of
// small numbers the most), so text from a peer is parsed within a budget:
// a document whose parse needs more than `memoryLimit` bytes at once is a
// JsonException, and no allocation beyond the budget is made.
boost::json::value Parse(std::string_view text, std::size_t memoryLimit);

// The JSON type name of a value ("object", "string", ...), for error texts.
std::string_view KindText(const boost::json::value& value) noexcept;

}  // namespace dravin::json
