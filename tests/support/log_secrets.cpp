/*
 * Turns secrets into short search texts and looks for them in a log, line by line. The Add methods
 * cut a secret to its opening and store it under a name, and FindIn compares lines with what is
 * stored, so secrets have to be added before the search. AddPrivateKey goes through AddBytes
 * twice, which makes eight needles for one key.
 */
#include "support/log_secrets.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "dravin/core/base64.hpp"
#include "dravin/core/hex.hpp"
#include "dravin/identity/node_identity.hpp"

namespace dravin::testing {
namespace {

constexpr std::size_t kShortestBytes = 12;
constexpr std::size_t kShortestText = 8;
// 15 bytes are a whole number of base64 groups: their text starts the text
// of anything that starts with them.
constexpr std::size_t kBase64Prefix = 15;
constexpr std::size_t kTextPrefix = 16;

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

void LogSecrets::AddBytes(const std::string& name, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kShortestBytes) throw std::invalid_argument("a secret to look for needs at least 12 bytes");
  // Rounds down to whole groups of three: 32 bytes give 15, 14 give 12. A leftover byte would end
  // the text in padding or in a character that changes with the bytes after it.
  const std::span<const std::uint8_t> head = bytes.first(std::min(bytes.size(), kBase64Prefix) / 3 * 3);
  const std::string hex = Hex::Encode(bytes.first(kShortestBytes));
  std::string url = Base64::EncodeUrl(head);
  url.erase(std::find(url.begin(), url.end(), '='), url.end());
  for (std::string text : {Base64::Encode(head), url, hex, Upper(hex)}) {
    needles_.push_back({name, std::move(text)});
  }
}

void LogSecrets::AddText(const std::string& name, const std::string& text) {
  if (text.size() < kShortestText) throw std::invalid_argument("a secret text to look for needs at least 8 characters");
  needles_.push_back({name, text.substr(0, kTextPrefix)});
}

void LogSecrets::AddPrivateKey(const std::string& name, const EVP_PKEY* key) {
  const SecretBytes pkcs8 = NodeIdentity::ExportPkcs8(key);
  // The encoding starts alike for every key of a curve: a private key of
  // that curve shown whole is found whoever's it is.
  AddBytes(name + " (PKCS#8)", pkcs8.View());
  BIGNUM* scalar = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1) {
    throw std::runtime_error("the private key has no scalar to look for");
  }
  std::vector<std::uint8_t> bytes(32);
  // Pads with zeros on the left, so a scalar with leading zero bytes keeps its full width, and
  // fails on one too wide for 32 bytes.
  const int written = BN_bn2binpad(scalar, bytes.data(), static_cast<int>(bytes.size()));
  BN_clear_free(scalar);
  if (written != 32) throw std::runtime_error("the private key's scalar is not 32 bytes");
  AddBytes(name, bytes);
}

std::optional<std::string> LogSecrets::FindIn(std::string_view log) const {
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    const std::string_view line = log.substr(0, end);
    // Needles are tried in the order they were added, which decides the name reported for a line
    // that holds several.
    for (const Needle& needle : needles_) {
      if (line.find(needle.Text) != std::string_view::npos) return needle.Name + ": " + std::string(line);
    }
    if (end == std::string_view::npos) break;
    log.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace dravin::testing
