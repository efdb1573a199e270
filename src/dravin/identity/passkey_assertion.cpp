/*
 * Decides whether a passkey assertion holds and, if it does, hands back the authenticator's
 * signature counter. Verify does the cheap comparisons first (size, relying-party hash, flags),
 * then gives the client data to CheckClientData, and checks the ECDSA signature last. The first
 * failed check ends the work, and exceptions become a refusal too. No state is kept between calls,
 * and the returned counter is not compared with an earlier one here.
 */
#include "dravin/identity/passkey_assertion.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <vector>

#include "dravin/core/base64.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/ecdsa_signature.hpp"

namespace dravin {
namespace {

// The relying-party hash fills bytes 0 to 31, so the flags byte is at 32 and the counter takes
// bytes 33 to 36, which makes 37 bytes the minimum.
constexpr std::size_t kFlagsOffset = 32;
constexpr std::size_t kCounterOffset = 33;
constexpr std::size_t kMaxJsonDepth = 64;

constexpr std::string_view kType = "type";
constexpr std::string_view kOrigin = "origin";
constexpr std::string_view kChallenge = "challenge";

// Null stands for a missing member as well as for one that is not a string, so a numeric "type" is
// refused just like an absent one.
const boost::json::string* StringMember(const boost::json::object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value ? value->if_string() : nullptr;
}

}  // namespace

bool PasskeyAssertion::CheckClientData(std::span<const std::uint8_t> clientDataJson, std::string_view expectedType,
                                       std::span<const std::uint8_t> expectedChallenge,
                                       const OriginTest& originTest) {
  try {
    boost::json::parse_options options;
    options.max_depth = kMaxJsonDepth;
    boost::system::error_code error;
    const boost::json::value document = boost::json::parse(
        std::string_view(reinterpret_cast<const char*>(clientDataJson.data()), clientDataJson.size()), error, {},
        options);
    // Malformed JSON, nesting deeper than the limit and text after the document arrive here as an
    // error code.
    if (error) return false;
    const auto* root = document.if_object();
    if (root == nullptr) return false;

    const auto* type = StringMember(*root, kType);
    if (type == nullptr || std::string_view(*type) != expectedType) return false;

    const auto* origin = StringMember(*root, kOrigin);
    // Calling an empty std::function would throw, so an unset test is checked first and accepts no
    // origin.
    if (origin == nullptr || !originTest || !originTest(std::string_view(*origin))) return false;

    const auto* challenge = StringMember(*root, kChallenge);
    if (challenge == nullptr) return false;
    const auto decoded = Base64::DecodeUrl(std::string_view(*challenge));
    return decoded && Crypto::FixedTimeEquals(*decoded, expectedChallenge);
  } catch (...) {
    // Allocation failures and a throwing origin test count as a refusal.
    return false;
  }
}

std::optional<std::uint32_t> PasskeyAssertion::Verify(std::span<const std::uint8_t> publicKeySpki,
                                                      std::span<const std::uint8_t> authenticatorData,
                                                      std::span<const std::uint8_t> clientDataJson,
                                                      std::span<const std::uint8_t> signature,
                                                      std::string_view rpId,
                                                      std::span<const std::uint8_t> expectedChallenge,
                                                      const OriginTest& originTest, bool userVerificationRequired) {
  try {
    // Must come before the reads below: a span checks no bounds, neither in first() nor in
    // operator[].
    if (authenticatorData.size() < MinAuthenticatorDataSize) return std::nullopt;
    const auto rpHash = Crypto::Sha256(rpId);
    if (!Crypto::FixedTimeEquals(authenticatorData.first(rpHash.size()), rpHash)) return std::nullopt;

    const std::uint8_t flags = authenticatorData[kFlagsOffset];
    if ((flags & FlagUserPresent) == 0) return std::nullopt;
    if (userVerificationRequired && (flags & FlagUserVerified) == 0) return std::nullopt;

    if (!CheckClientData(clientDataJson, TypeGet, expectedChallenge, originTest)) return std::nullopt;

    const auto clientDataHash = Crypto::Sha256(clientDataJson);
    // The signature covers the whole authenticator data, not just its first 37 bytes, followed by
    // the 32-byte hash: 37 bytes of data give 69 signed bytes.
    std::vector<std::uint8_t> signedData(authenticatorData.begin(), authenticatorData.end());
    signedData.insert(signedData.end(), clientDataHash.begin(), clientDataHash.end());
    if (!EcdsaSignature::VerifyDer(publicKeySpki, signedData, signature)) return std::nullopt;

    std::uint32_t counter = 0;
    // Big-endian: the bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258. A counter of 0 is still a success,
    // so callers must test whether there is a value, not whether it is zero.
    for (std::size_t i = 0; i < 4; ++i) counter = (counter << 8) | authenticatorData[kCounterOffset + i];
    return counter;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace dravin
