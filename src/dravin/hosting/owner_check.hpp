#pragma once
// The start-up check that a node has an owner: someone whose passkey is
// still an operator key and who may manage it. A node without one is
// refused, unless the check is switched off for a panel without a trust
// root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dravin/core/node_log.hpp"
#include "dravin/hosting/trust_anchor.hpp"

namespace dravin {

struct OwnerCheck {
  // Set to exactly "1", it switches the check off.
  inline static constexpr std::string_view AllowNoOwnerVariable = "VARNEL_ALLOW_NO_OWNER";
  inline static constexpr std::string_view AllowNoOwnerValue = "1";
  inline static constexpr std::string_view kNoOwner =
      "this node has no owner: it was not enrolled with a trust root and owner passkeys; enroll it again with the "
      "command from the panel (or set VARNEL_ALLOW_NO_OWNER=1 for a panel without a trust root)";
  inline static constexpr std::string_view kNoOwnerKey =
      "none of this node's owner passkeys is in the operator set any more; enroll it again with a command from the "
      "panel";
  inline static constexpr std::string_view kStartupFailed = "startup failed";
  inline static constexpr std::string_view kErrField = "err";

  // Why the node may not start, or none.
  static std::optional<std::string> FindProblem(const TrustAnchor& anchor, bool required);

  // Loads the directory's trust anchor for this check only (its failure
  // reaches the caller) and returns whether the node may start; a problem
  // is logged as "startup failed" with the text in err.
  static bool Verify(const std::filesystem::path& directory, bool required, INodeLog& log);
};

}  // namespace dravin
