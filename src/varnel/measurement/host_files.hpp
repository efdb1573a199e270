#pragma once
// Small reads of files that other programs own (the updater's status, the
// host's network tables, os-release). They run on every heartbeat, so a
// file that grew without bound, or a FIFO put where a file belongs, must
// neither exhaust memory nor block the caller.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// What a bounded read found.
enum class SmallFileStatus {
  Read,
  Missing,
  // Larger than the limit, also when it grew past it during the read.
  TooLarge,
  // Present but not a regular file, or an open or read failed.
  Unreadable,
};

struct SmallFile {
  SmallFileStatus Status = SmallFileStatus::Missing;
  // The whole content when Status is Read.
  std::string Bytes;
};

// Reads a whole regular file of at most `limit` bytes. Never throws for a
// file-system failure; memory exhaustion is passed on.
SmallFile ReadSmallFile(const std::filesystem::path& path, std::size_t limit);

// Whether something that is not a directory exists at `path`; a failure to
// look counts as absent.
bool FileExists(const std::filesystem::path& path) noexcept;

// `bytes` as valid UTF-8: each malformed, overlong or surrogate sequence is
// replaced by U+FFFD, as a text decoder does, so the result can always be
// written as JSON.
std::string ToValidUtf8(std::string_view bytes);

// The lines of a text: split at "\n", "\r\n" or "\r"; a final line end
// starts no empty line.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace varnel
