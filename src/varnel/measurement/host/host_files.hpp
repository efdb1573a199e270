#pragma once
// Small reads of files that other programs own (the updater's status, the
// host's network tables, os-release). They run on every heartbeat, so a
// file that grew without bound, or a FIFO put where a file belongs, must
// neither exhaust memory nor block the caller.

#include <cstddef>
#include <filesystem>
#include <functional>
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

// Reads a regular file of at most `limit` bytes as it streams, handing each
// non-empty line (split at "\n" or "\r", without its end) to `line` and
// holding no more than one line at a time; a line longer than `lineLimit`
// bytes is skipped. The status of the read as ReadSmallFile gives it; when
// it is not Read, lines may already have been handed on.
SmallFileStatus ReadFileLines(const std::filesystem::path& path, std::size_t limit, std::size_t lineLimit,
                              const std::function<void(std::string_view)>& line);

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
