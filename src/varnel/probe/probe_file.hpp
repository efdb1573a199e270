#pragma once
// The probe's configuration file, "probe.json": read once at start-up and
// never written. Every member may be left out and keeps the default below.
//
// The probe's own files write members without a value as null; on reading,
// null for a text member reads as no text, null for the "dravin" or
// "limits" object as that object's defaults, and null for a boolean or
// number is malformed. Read the file with ProbeConfigContext::ReadProbeFile,
// which also refuses a null "identity_dir".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "dravin/core/json/json_mapping.hpp"

namespace varnel {

struct ProbeDravinSection {
  static constexpr std::string_view DefaultIdentityDir = "/etc/varnel/probe-id";

  // The panel's address; start-up requires an absolute address here.
  std::optional<std::string> Server = std::string();
  // The identity directory the enrollment tool wrote. None only when the
  // file said null, which ProbeConfigContext::ReadProbeFile refuses.
  std::optional<std::string> IdentityDir = std::string(DefaultIdentityDir);
  // Whether start-up insists on an owner passkey in the operator set.
  bool RequireOwner = true;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("server", &ProbeDravinSection::Server),
      dravin::json::Member("identity_dir", &ProbeDravinSection::IdentityDir),
      dravin::json::Member("require_owner", &ProbeDravinSection::RequireOwner));

  friend bool operator==(const ProbeDravinSection&, const ProbeDravinSection&) = default;
};

// The probe's own ceilings for measurements: a UDP train phase above them
// is refused, and every block environment carries them.
struct ProbeLimits {
  double MaxTestMbps = 100.0;
  std::int64_t MaxTotalPps = 20000;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("max_test_mbps", &ProbeLimits::MaxTestMbps),
      dravin::json::Member("max_total_pps", &ProbeLimits::MaxTotalPps));

  friend bool operator==(const ProbeLimits&, const ProbeLimits&) = default;

  // "ProbeLimits { MaxTestMbps = 100, MaxTotalPps = 20000 }".
  std::string ToString() const;
};

struct ProbeFile {
  static constexpr std::string_view FileName = "probe.json";

  ProbeDravinSection Dravin;
  // The local daily restart time; none for no local restart.
  std::optional<std::string> RestartAt;
  ProbeLimits Limits;

  static constexpr auto JsonMembers = std::make_tuple(
      dravin::json::Member("dravin", &ProbeFile::Dravin),
      dravin::json::Member("restart_at", &ProbeFile::RestartAt),
      dravin::json::Member("limits", &ProbeFile::Limits));

  friend bool operator==(const ProbeFile&, const ProbeFile&) = default;
};

}  // namespace varnel
