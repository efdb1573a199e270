#pragma once
// The platform record of a Linux host: the operating system from the lines
// of os-release, the machine architecture from the kernel, and this build.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/protocol/node_status_records.hpp"

namespace varnel {

class PlatformDescription {
 public:
  inline static constexpr std::string_view kLinux = "linux";

  // The record for the given os-release lines and kernel machine name.
  static PlatformInfo Describe(const std::vector<std::string>& osRelease, std::string_view machine);

  // The product name from os-release: PRETTY_NAME, else NAME with
  // VERSION_ID, else none.
  static std::optional<std::string> OsName(const std::vector<std::string>& osRelease);

  // "x86", "x64", "arm" or "arm64"; any other machine by its name in
  // lower case.
  static std::string ArchitectureName(std::string_view machine);

  // The lines of an os-release file as UTF-8 text. A missing file gives
  // no lines, and so does one that cannot be read: a broken os-release
  // must not keep the node from saying hello.
  static std::vector<std::string> ReadOsRelease(const std::filesystem::path& path);

  // The kernel's name for the machine ("x86_64", "aarch64", ...).
  static std::string MachineName();
};

}  // namespace varnel
