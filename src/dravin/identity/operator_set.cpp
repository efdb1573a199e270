/*
 * Renders operator keys and sets as text, with a fixed placeholder for key bytes, so that neither
 * their content nor their length appears.
 */
#include "dravin/identity/operator_set.hpp"

namespace dravin {
namespace {

constexpr const char* kBytesPlaceholder = "<bytes>";

}  // namespace

std::string OperatorKey::ToString() const {
  return "OperatorKey { CredentialId = " + CredentialId + ", PublicKeySpki = " + kBytesPlaceholder + " }";
}

std::string OperatorSet::ToString() const {
  std::string text = "OperatorSet { Version = " + std::to_string(Version) + ", Previous = " + Previous +
                     ", RpId = " + RpId + ", Origins = [";
  for (std::size_t i = 0; i < Origins.size(); ++i) {
    if (i > 0) text += ", ";
    text += Origins[i];
  }
  text += "], Keys = [";
  for (std::size_t i = 0; i < Keys.size(); ++i) {
    if (i > 0) text += ", ";
    text += Keys[i].ToString();
  }
  text += "], Servers = [";
  // One placeholder for each server keeps their number visible: two servers give two placeholders,
  // none gives empty brackets.
  for (std::size_t i = 0; i < Servers.size(); ++i) {
    if (i > 0) text += ", ";
    text += kBytesPlaceholder;
  }
  text += "] }";
  return text;
}

}  // namespace dravin
