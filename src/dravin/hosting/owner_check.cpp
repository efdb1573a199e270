/*
 * Decides from the trust anchor whether a node may start: an anchor without a trust root is
 * reported before one without owner keys.
 */
#include "dravin/hosting/owner_check.hpp"

#include <cstdlib>

namespace dravin {

std::optional<std::string> OwnerCheck::FindProblem(const TrustAnchor& anchor, bool required) {
  if (!required) return std::nullopt;
  const char* allow = std::getenv(std::string(AllowNoOwnerVariable).c_str());
  if (allow != nullptr && std::string_view(allow) == AllowNoOwnerValue) return std::nullopt;
  if (!anchor.HasTrustRoot()) return std::string(kNoOwner);
  if (anchor.OwnerKeys().empty()) return std::string(kNoOwnerKey);
  return std::nullopt;
}

bool OwnerCheck::Verify(const std::filesystem::path& directory, bool required, INodeLog& log) {
  // Loaded before required or the environment variable is looked at, so a failure to load reaches
  // the caller even when the check is off.
  const std::shared_ptr<TrustAnchor> anchor = TrustAnchor::Load(directory, log);
  const std::optional<std::string> problem = FindProblem(*anchor, required);
  if (problem) {
    log.Error(kStartupFailed, {{std::string(kErrField), *problem}});
    return false;
  }
  return true;
}

}  // namespace dravin
