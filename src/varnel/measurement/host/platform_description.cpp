/*
 * Turns os-release lines and a kernel machine name into one platform record. Reading the host is
 * kept apart from interpreting it: ReadOsRelease and MachineName do the system access, and their
 * results are meant to be passed to Describe, which adds the build's own data. Failed reads come
 * back as no lines or an empty string, which Describe accepts, so a record is still produced with
 * those details left out.
 */
#include "varnel/measurement/host/platform_description.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <utility>

#include "varnel/measurement/host/build_info.hpp"
#include "varnel/measurement/host/host_files.hpp"

namespace varnel {

namespace {

constexpr std::string_view kPrettyName = "PRETTY_NAME";
constexpr std::string_view kName = "NAME";
constexpr std::string_view kVersionId = "VERSION_ID";

// os-release is a few hundred bytes; anything near this is not one.
constexpr std::size_t kOsReleaseLimit = 64 * 1024;

// Keys must be lower case, because ArchitectureName lowers its input before comparing for
// equality. "arm64" has to be listed, or the "arm" prefix test after the table would claim it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kArchitectures{{
    {"x86_64", "x64"},
    {"amd64", "x64"},
    {"i386", "x86"},
    {"i486", "x86"},
    {"i586", "x86"},
    {"i686", "x86"},
    {"x86", "x86"},
    {"aarch64", "arm64"},
    {"arm64", "arm64"},
}};

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A value in the shell-like quoting of os-release: bare, in single quotes,
// or in double quotes with backslash escapes of $, ", \ and `.
std::string Unquote(std::string_view value) {
  // The size check keeps a lone quote from serving as both opening and closing quote, where size()
  // - 2 would wrap around.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  value = value.substr(1, value.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Inside double quotes a\$b becomes a$b, while a\nb keeps its backslash because n is not
    // escapable. A backslash at the very end has nothing to escape and stays.
    if (value[i] == '\\' && i + 1 < value.size() && std::string_view("$\"\\`").find(value[i + 1]) != std::string_view::npos) {
      ++i;
    }
    text += value[i];
  }
  return text;
}

std::optional<std::string> Lookup(const std::vector<std::string>& lines, std::string_view key) {
  std::optional<std::string> found;
  for (const std::string& line : lines) {
    const std::string_view entry = Trim(line);
    if (entry.empty() || entry.front() == '#') continue;
    // Only the first '=' separates, so a value may itself contain '='.
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos || Trim(entry.substr(0, equals)) != key) continue;
    // A later assignment wins, as when the file is sourced by a shell.
    found = Unquote(Trim(entry.substr(equals + 1)));
  }
  // Blank counts as absent, so PRETTY_NAME="" lets OsName fall back to NAME. Tested after the
  // loop, a blank last assignment also hides an earlier filled one.
  if (found && Trim(*found).empty()) return std::nullopt;
  return found;
}

}  // namespace

PlatformInfo PlatformDescription::Describe(const std::vector<std::string>& osRelease, std::string_view machine) {
  PlatformInfo info;
  info.Os = std::string(kLinux);
  info.Name = OsName(osRelease);
  if (!machine.empty()) info.Arch = ArchitectureName(machine);
  info.Version = std::string(BuildInfo::Version);
  info.Tag = std::string(BuildInfo::Tag);
  info.Commit = std::string(BuildInfo::Commit());
  info.BuiltAt = std::string(BuildInfo::BuiltAt());
  return info;
}

std::optional<std::string> PlatformDescription::OsName(const std::vector<std::string>& osRelease) {
  if (auto pretty = Lookup(osRelease, kPrettyName)) return pretty;
  auto name = Lookup(osRelease, kName);
  if (!name) return std::nullopt;
  // NAME=Foo with VERSION_ID=12 gives "Foo 12"; without a version it stays "Foo".
  if (const auto version = Lookup(osRelease, kVersionId)) *name += " " + *version;
  return name;
}

std::string PlatformDescription::ArchitectureName(std::string_view machine) {
  std::string lower(machine);
  // Only ASCII letters change, whatever the locale.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  for (const auto& [kernel, name] : kArchitectures) {
    if (lower == kernel) return std::string(name);
  }
  // armv6l, armv7l, and armv8l for a 32-bit system on a 64-bit processor.
  if (lower.starts_with("arm")) return "arm";
  return lower;
}

std::vector<std::string> PlatformDescription::ReadOsRelease(const std::filesystem::path& path) {
  const SmallFile file = ReadSmallFile(path, kOsReleaseLimit);
  if (file.Status != SmallFileStatus::Read) return {};
  return SplitLines(ToValidUtf8(file.Bytes));
}

std::string PlatformDescription::MachineName() {
  utsname names{};
  // The empty result on failure makes Describe leave Arch untouched.
  if (::uname(&names) != 0) return {};
  return names.machine;
}

}  // namespace varnel
