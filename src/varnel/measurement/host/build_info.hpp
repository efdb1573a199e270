#pragma once
// What this build of the node software is. The version is fixed in the
// source; the commit and the time are stamped into a generated source file
// on every build, so a rebuilt program never reports an old build's time.

#include <string_view>

namespace varnel {

struct BuildInfo {
  // The node version, also reported in the probe's hello and its peer
  // authentication.
  static constexpr std::string_view Version = "0.3.2";
  static constexpr std::string_view Tag = "v0.3.2";

  // The first ten lower-case hexadecimal digits of the source revision;
  // ten zeros for a build outside a git checkout.
  static std::string_view Commit() noexcept;
  // The build's UTC time, yyyy-MM-ddTHH:mm:ssZ.
  static std::string_view BuiltAt() noexcept;
};

}  // namespace varnel
