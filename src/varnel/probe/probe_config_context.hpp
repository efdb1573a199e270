#pragma once
// The JSON mapping of the probe's own files, probe.json and agents.json:
// exact member names, unknown members ignored, numbers only as JSON
// numbers, compact output with members without a value written as null.

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "dravin/core/json/json_mapping.hpp"
#include "dravin/rpc/json_type_info.hpp"
#include "varnel/probe/agents_cache.hpp"
#include "varnel/probe/probe_file.hpp"

namespace varnel {

struct ProbeConfigContext : dravin::JsonContext<ProbeConfigContext> {
  static constexpr dravin::json::Nulls NullPolicy = dravin::json::Nulls::Write;

  // Follows the path and " is not valid: " when "identity_dir" is null.
  inline static constexpr std::string_view kNullIdentityDir =
      "identity_dir must name the node identity directory, got null (at $.dravin.identity_dir)";

  template <class T>
  static constexpr bool Knows =
      std::is_same_v<T, varnel::ProbeFile> || std::is_same_v<T, varnel::ProbeDravinSection> ||
      std::is_same_v<T, varnel::ProbeLimits> || std::is_same_v<T, varnel::AgentsCache> ||
      std::is_same_v<T, varnel::KnownAgent>;

  static constexpr dravin::JsonTypeInfo<varnel::ProbeFile> ProbeFile{NullPolicy};
  static constexpr dravin::JsonTypeInfo<varnel::AgentsCache> AgentsCache{NullPolicy};

  // Reads probe.json with the ConfigStore::ReadJson errors. A null
  // "identity_dir" would leave start-up without a directory to load, so it
  // fails the same way as a malformed file: InvalidDataException with the
  // path, " is not valid: " and kNullIdentityDir.
  static varnel::ProbeFile ReadProbeFile(const std::filesystem::path& path);

  // Compact UTF-8, nulls written.
  template <class T>
    requires Knows<T>
  static std::string Write(const T& value) {
    return dravin::json::Write(value, NullPolicy);
  }
};

}  // namespace varnel
