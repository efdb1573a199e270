/*
 * Reads files under a size limit and cleans up their text. ReadSmallFile and ReadFileLines share
 * ReadChunks, which opens, checks and reads the file and enforces the limit; the first collects
 * the chunks, the second cuts them into lines without holding the whole file. ToValidUtf8 and
 * SplitLines work on bytes already in memory.
 */
#include "varnel/measurement/host/host_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "dravin/core/file_descriptor.hpp"

namespace varnel {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  std::uint32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed, and this check keeps the loop below
  // from reading past the view.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Indexed by length, kMin rejects overlong forms: C0 AF decodes to 0x2F, below the 0x80 a
  // two-byte form must reach. E2 82 AC decodes to 0x20AC, above 0x800, and is accepted with length
  // 3.
  if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

namespace {

// Reads a regular file in chunks of at most 4096 bytes, each handed to
// `chunk`, and stops with TooLarge once more than `limit` bytes came.
SmallFileStatus ReadChunks(const std::filesystem::path& path, std::size_t limit,
                           const std::function<void(std::string_view)>& chunk) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  dravin::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0) {
    return errno == ENOENT || errno == ENOTDIR ? SmallFileStatus::Missing : SmallFileStatus::Unreadable;
  }
  struct stat status {};
  // Checking the open descriptor rather than the path ensures that the file examined is the one
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return SmallFileStatus::Unreadable;

  // The limit is checked while reading, not against the reported size:
  // the file may grow meanwhile, and the kernel's files report sizes of 0
  // (under /proc) or 4096 (under /sys) whatever they hold.
  std::size_t total = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd.Get(), buffer, sizeof buffer);
    if (count < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      return SmallFileStatus::Unreadable;
    }
    if (count == 0) return SmallFileStatus::Read;
    total += static_cast<std::size_t>(count);
    // Tested before the chunk is handed on, so the callback never receives more than limit bytes
    // in total. A file of exactly limit bytes still passes.
    if (total > limit) return SmallFileStatus::TooLarge;
    chunk(std::string_view(buffer, static_cast<std::size_t>(count)));
  }
}

}  // namespace

SmallFile ReadSmallFile(const std::filesystem::path& path, std::size_t limit) {
  SmallFile result;
  result.Status = ReadChunks(path, limit, [&](std::string_view bytes) { result.Bytes.append(bytes); });
  // A read that failed midway has already appended some chunks; they are dropped so that no caller
  // takes a part for the whole.
  if (result.Status != SmallFileStatus::Read) result.Bytes.clear();
  return result;
}

SmallFileStatus ReadFileLines(const std::filesystem::path& path, std::size_t limit, std::size_t lineLimit,
                              const std::function<void(std::string_view)>& line) {
  std::string current;
  bool overlong = false;
  const auto end = [&] {
    // The empty check also absorbs "\r\n", whose second character ends a line with nothing in it.
    if (!overlong && !current.empty()) line(current);
    current.clear();
    overlong = false;
  };
  const SmallFileStatus status = ReadChunks(path, limit, [&](std::string_view bytes) {
    for (const char c : bytes) {
      if (c == '\n' || c == '\r') {
        end();
      } else if (overlong || current.size() == lineLimit) {
        // Reached by the first byte past lineLimit, so a line of exactly lineLimit bytes is still
        // delivered. The flag then discards the rest until a line end resets it, even when the
        // line spans several chunks.
        current.clear();
        overlong = true;
      } else {
        current += c;
      }
    }
  });
  // Delivers a last line that has no line end. After a failed read the remainder may be a cut-off
  // line, so it is withheld.
  if (status == SmallFileStatus::Read) end();
  return status;
}

bool FileExists(const std::filesystem::path& path) noexcept {
  struct stat status {};
  // stat follows symbolic links, so a dangling link counts as absent.
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

std::string ToValidUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = SequenceLength(bytes, i);
    if (length == 0) {
      text += kReplacement;
      // Only one byte is skipped, so decoding resumes at the next byte and a valid character right
      // after a bad one survives: FF 41 becomes U+FFFD followed by "A".
      ++i;
    } else {
      text.append(bytes.substr(i, length));
      i += length;
    }
  }
  return text;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    // Steps over the second half of "\r\n" so that the pair ends one line. "a\r\n\nb\n" gives "a",
    // "" and "b"; unlike ReadFileLines, empty lines are kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace varnel
