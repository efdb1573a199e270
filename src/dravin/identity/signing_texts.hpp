#pragma once
// The fixed texts that every node, the panel and the agents put in front of
// what they sign or derive. They are part of the wire protocol: changing one
// breaks every peer. docs/protocol.md lists them for the other sides.

#include <string_view>

namespace dravin {

struct SigningTexts {
  // Joins the purpose word and the parts of a signing text. It occurs in
  // neither base64 alphabet, so base64 parts cannot run into each other.
  static constexpr char Separator = '|';
  // Names the framework and protocol version 1; ends with the separator.
  static constexpr std::string_view Prefix = "dravin-1|";

  // Purpose words, one per use, so that no signature made for one purpose
  // can be replayed for another.
  static constexpr std::string_view PurposeAuth = "auth";            // node to the panel
  static constexpr std::string_view PurposeAuthEphemeral = "authx";  // same, when the panel shows an ephemeral key
  static constexpr std::string_view PurposePeer = "peer";            // dialer to an agent
  static constexpr std::string_view PurposeEnroll = "enroll";        // enrollment proof
  static constexpr std::string_view PurposeServer = "server";        // panel statements

  // Key-derivation labels (HKDF info prefixes).
  static constexpr std::string_view LinkLabel = "dravin-1|link|";
  static constexpr std::string_view SessionLabel = "dravin-1|session|";
  static constexpr std::string_view KnockLabel = "dravin-1|knock01";
};

namespace signing_texts_detail {

constexpr bool IsLowerAsciiWord(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

constexpr bool IsPrintableAscii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

constexpr bool IsLabel(std::string_view label, std::string_view word) {
  return label.size() == SigningTexts::Prefix.size() + word.size() + 1 && label.starts_with(SigningTexts::Prefix) &&
         label.substr(SigningTexts::Prefix.size(), word.size()) == word &&
         label.back() == SigningTexts::Separator;
}

}  // namespace signing_texts_detail

static_assert(SigningTexts::Prefix.size() == 9);
static_assert(SigningTexts::Prefix.back() == SigningTexts::Separator);
static_assert(signing_texts_detail::IsPrintableAscii(SigningTexts::Prefix));
static_assert(signing_texts_detail::IsLowerAsciiWord(SigningTexts::PurposeAuth));
static_assert(signing_texts_detail::IsLowerAsciiWord(SigningTexts::PurposeAuthEphemeral));
static_assert(signing_texts_detail::IsLowerAsciiWord(SigningTexts::PurposePeer));
static_assert(signing_texts_detail::IsLowerAsciiWord(SigningTexts::PurposeEnroll));
static_assert(signing_texts_detail::IsLowerAsciiWord(SigningTexts::PurposeServer));
static_assert(SigningTexts::LinkLabel.size() == 14);
static_assert(SigningTexts::SessionLabel.size() == 17);
static_assert(SigningTexts::KnockLabel.size() == 16);
static_assert(signing_texts_detail::IsLabel(SigningTexts::LinkLabel, "link"));
static_assert(signing_texts_detail::IsLabel(SigningTexts::SessionLabel, "session"));
static_assert(signing_texts_detail::IsPrintableAscii(SigningTexts::KnockLabel));

}  // namespace dravin
