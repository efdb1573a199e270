/*
 * Parses operator-set statements and checks that a chain of them leads from a pinned hash to the
 * latest set. VerifyChain walks the statements in order, reads each with ParseStatement and asks
 * VerifySignedBy whether the right set signed it: the first statement by its own keys, each later
 * one by those of the set before. From one step to the next it carries only the previous set and
 * the hash of its text, and a single failure refuses the whole chain.
 */
#include "dravin/identity/operator_trust.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "dravin/core/base64.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/passkey_assertion.hpp"

namespace dravin {
namespace {

// Header, version, prev, rp and origins; key and server lines start at this index.
constexpr std::size_t kFixedLines = 5;

// The views point into the text, which must outlive them. A line feed at the end yields an empty
// last line, which ParseStatement then refuses as neither key nor server.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The value of a "name=value" line; none for a line of another name.
std::optional<std::string_view> ValueOf(std::string_view line, std::string_view name) {
  // The size test comes first so that the index after the name is in range. "key=" has an empty
  // value, while "keys=x" is no key line because an "s" stands where "=" must be.
  if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != '=') return std::nullopt;
  return line.substr(name.size() + 1);
}

std::optional<std::int32_t> ParseVersion(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Testing after each digit keeps the 64-bit value from overflowing however long the text is:
    // 2147483647 passes, 2147483648 is refused. Leading zeros are accepted, so "007" is 7.
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::vector<std::string> SplitOrigins(std::string_view text) {
  std::vector<std::string> origins;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) {
      origins.emplace_back(text.substr(start));
      return origins;
    }
    origins.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::optional<std::vector<std::uint8_t>> DecodeNonEmpty(std::string_view base64) {
  auto bytes = Base64::Decode(base64);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::uint8_t>> DecodeUrlNonEmpty(const std::optional<std::string>& base64url) {
  if (!base64url) return std::nullopt;
  auto bytes = Base64::DecodeUrl(*base64url);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// Folds only ASCII letters, independent of the locale, which is enough for hexadecimal digits.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<OperatorSet> OperatorTrust::ParseStatement(std::string_view statement) {
  const std::vector<std::string_view> lines = SplitLines(statement);
  // At least one line must follow the fixed ones. This test also makes the indexes 0 to 4 below
  // valid.
  if (lines.size() < kFixedLines + 1 || lines[0] != Header) return std::nullopt;

  OperatorSet set;
  const auto version = ValueOf(lines[1], VersionKey);
  const auto parsedVersion = version ? ParseVersion(*version) : std::nullopt;
  if (!parsedVersion) return std::nullopt;
  set.Version = *parsedVersion;

  const auto previous = ValueOf(lines[2], PrevKey);
  // Both sides must agree: version 1 with "0" passes, as does version 2 with another value, but
  // version 2 with "0" or version 1 with a hash is refused.
  if (!previous || ((set.Version == 1) != (*previous == GenesisPrevious))) return std::nullopt;
  set.Previous = std::string(*previous);

  const auto rp = ValueOf(lines[3], RpKey);
  if (!rp || rp->empty()) return std::nullopt;
  set.RpId = std::string(*rp);

  const auto origins = ValueOf(lines[4], OriginsKey);
  if (!origins || origins->empty()) return std::nullopt;
  set.Origins = SplitOrigins(*origins);

  for (std::size_t i = kFixedLines; i < lines.size(); ++i) {
    if (const auto key = ValueOf(lines[i], KeyKey)) {
      if (!set.Servers.empty()) return std::nullopt;  // keys come before servers
      // The first colon ends the credential id; a colon at position 0 would mean an empty id.
      const std::size_t colon = key->find(':');
      if (colon == std::string_view::npos || colon == 0) return std::nullopt;
      auto spki = DecodeNonEmpty(key->substr(colon + 1));
      if (!spki) return std::nullopt;
      set.Keys.push_back(OperatorKey{std::string(key->substr(0, colon)), std::move(*spki)});
    } else if (const auto server = ValueOf(lines[i], ServerKey)) {
      auto spki = DecodeNonEmpty(*server);
      if (!spki) return std::nullopt;
      set.Servers.push_back(std::move(*spki));
    } else {
      return std::nullopt;
    }
  }
  // Server lines alone satisfy the line count, so the presence of a key needs its own test.
  if (set.Keys.empty()) return std::nullopt;
  return set;
}

std::string OperatorTrust::StatementHash(std::string_view statement) { return Crypto::Sha256Hex(statement); }

// The function-level try turns an exception from decoding, hashing or the assertion check into
// false.
bool OperatorTrust::VerifySignedBy(const SignedStatement& statement, const OperatorSet& signer) try {
  if (!statement.Statement || !statement.CredentialId) return false;
  // Ids are compared exactly. If a set lists an id twice, only the first entry is tried.
  const auto key = std::find_if(signer.Keys.begin(), signer.Keys.end(),
                                [&](const OperatorKey& k) { return k.CredentialId == *statement.CredentialId; });
  if (key == signer.Keys.end()) return false;

  const auto authenticatorData = DecodeUrlNonEmpty(statement.AuthenticatorData);
  const auto clientData = DecodeUrlNonEmpty(statement.ClientDataJson);
  const auto signature = DecodeUrlNonEmpty(statement.Signature);
  if (!authenticatorData || !clientData || !signature) return false;

  // The assertion's challenge must be the hash of this exact text, which ties the signature to the
  // statement. The relying party and origins come from the signer's set, not from the statement
  // being checked.
  const auto challenge = Crypto::Sha256(*statement.Statement);
  const OriginTest listed = [&signer](std::string_view origin) {
    return std::find(signer.Origins.begin(), signer.Origins.end(), origin) != signer.Origins.end();
  };
  // Statements carry no counter rule, so the authenticator's counter is not
  // looked at.
  return PasskeyAssertion::Verify(key->PublicKeySpki, *authenticatorData, *clientData, *signature, signer.RpId,
                                  challenge, listed, true)
      .has_value();
} catch (...) {
  return false;
}

std::optional<OperatorSet> OperatorTrust::VerifyChain(std::string_view genesisHash,
                                                      std::span<const SignedStatement> statements) {
  try {
    if (statements.empty() || !statements.front().Statement) return std::nullopt;
    // Checked before any parsing: the pinned hash alone decides which first statement is
    // acceptable.
    if (!EqualsIgnoringCase(StatementHash(*statements.front().Statement), genesisHash)) return std::nullopt;

    std::optional<OperatorSet> previousSet;
    std::string previousHash;
    for (const SignedStatement& statement : statements) {
      if (!statement.Statement) return std::nullopt;
      std::optional<OperatorSet> set = ParseStatement(*statement.Statement);
      if (!set) return std::nullopt;
      if (!previousSet) {
        // The genesis has no predecessor, so its own keys sign it; its text has already matched
        // the pinned hash.
        if (set->Version != 1 || !VerifySignedBy(statement, *set)) return std::nullopt;
      } else {
        // Widened to 64 bits so that adding one to the largest version cannot overflow. After
        // version 2 only version 3 is accepted, with prev equal to the hash of statement 2 and the
        // same relying party, signed by a key of set 2. A key that first appears in set 3 can sign
        // only from version 4 on.
        if (static_cast<std::int64_t>(set->Version) != static_cast<std::int64_t>(previousSet->Version) + 1 ||
            set->Previous != previousHash || set->RpId != previousSet->RpId ||
            !VerifySignedBy(statement, *previousSet)) {
          return std::nullopt;
        }
      }
      // Updated only after all checks, as these still need the values of the statement before.
      previousHash = StatementHash(*statement.Statement);
      previousSet = std::move(set);
    }
    // Holds a set here, since an empty chain was refused at the start.
    return previousSet;
  } catch (...) {
    // Only allocation can fail here; a chain that cannot be checked does not
    // verify.
    return std::nullopt;
  }
}

}  // namespace dravin
