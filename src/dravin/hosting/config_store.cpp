#include "dravin/hosting/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "dravin/core/errors.hpp"
#include "dravin/core/file_descriptor.hpp"
#include "dravin/core/json/json_reader.hpp"

namespace dravin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFilePrefix = "config file ";
constexpr std::string_view kDoesNotExist = " does not exist";
constexpr std::string_view kIsEmpty = " is empty";
constexpr std::string_view kNotValid = " is not valid: ";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr mode_t kDefaultFileMode = 0666;


// Removes the temporary file of a failed write; what failed is reported
// by the caller, so a failure to remove it is not.
void DiscardTemporary(const fs::path& temporary) noexcept { ::unlink(temporary.c_str()); }

void WriteAll(int fd, std::string_view bytes, const fs::path& temporary) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      DiscardTemporary(temporary);
      ThrowErrno(error, "write " + temporary.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Makes the rename itself durable; without it a power cut can bring back
// the old directory entry, or none at all for a new file.
void SyncDirectory(const fs::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) ThrowErrno(errno, "open " + directory.string());
  // EINVAL: a file system that cannot sync directories has nothing to sync.
  if (::fsync(fd.Get()) != 0 && errno != EINVAL) ThrowErrno(errno, "sync " + directory.string());
  if (const int error = fd.Close(); error != 0) ThrowErrno(error, "close " + directory.string());
}

[[noreturn]] void ThrowDoesNotExist(const fs::path& path) {
  throw InvalidDataException(std::string(kConfigFilePrefix) + path.string() + std::string(kDoesNotExist));
}

std::string ReadAll(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) ThrowDoesNotExist(path);
    ThrowErrno(error, "open " + path.string());
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) ThrowErrno(errno, "stat " + path.string());
  // A directory of that name is no file either.
  if (S_ISDIR(status.st_mode)) ThrowDoesNotExist(path);
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t count = ::read(fd.Get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, "read " + path.string());
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return content;
}

}  // namespace

ConfigStore::ConfigStore(const fs::path& directory) {
  if (directory.empty()) throw ArgumentException("the config directory path is empty");
  std::error_code ec;
  const fs::path absolute = fs::absolute(directory, ec);
  if (ec) ThrowSystemError(boost::system::error_code(ec), "resolve " + directory.string());
  directory_ = absolute.lexically_normal();
  // One form for "/etc/node" and "/etc/node/".
  if (!directory_.has_filename() && directory_ != directory_.root_path()) directory_ = directory_.parent_path();
}

void ConfigStore::Write(std::string_view name, std::span<const std::uint8_t> bytes, std::optional<mode_t> mode) const {
  Write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

void ConfigStore::Write(std::string_view name, std::string_view bytes, std::optional<mode_t> mode) const {
  // The system calls would stop at a NUL and open a different file than
  // the one checked below.
  if (name.find('\0') != std::string_view::npos) {
    throw ArgumentException("a config file name must not contain a NUL character");
  }

  fs::path normal = (directory_ / fs::path(name)).lexically_normal();
  const bool namesDirectory = !normal.has_filename();
  if (namesDirectory && normal != normal.root_path()) normal = normal.parent_path();
  const std::string& base = directory_.native();
  const std::string& full = normal.native();
  const bool inside = full.size() > base.size() && full.compare(0, base.size(), base) == 0 &&
                      (base.back() == fs::path::preferred_separator || full[base.size()] == fs::path::preferred_separator);
  if (!inside) throw InvalidOperationException(std::string(kOutsideDirectory));
  if (namesDirectory) throw ArgumentException("config file name " + std::string(name) + " does not name a file");

  const fs::path& target = normal;
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) ThrowSystemError(boost::system::error_code(ec), "create directory " + parent.string());

  // A stale temporary file is removed rather than truncated: truncation
  // would keep its owner and mode, and follow it if it were a symbolic link.
  const fs::path temporary = target.native() + std::string(kTemporarySuffix);
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) ThrowErrno(errno, "remove " + temporary.string());

  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           mode ? *mode : kDefaultFileMode));
  if (fd.Get() < 0) ThrowErrno(errno, "create " + temporary.string());
  // The umask only narrows a mode, and the file is still empty here, so
  // setting the exact mode now never exposes a byte.
  if (mode && ::fchmod(fd.Get(), *mode & 07777) != 0) {
    const int error = errno;
    DiscardTemporary(temporary);
    ThrowErrno(error, "set the mode of " + temporary.string());
  }
  WriteAll(fd.Get(), bytes, temporary);
  // The data must be on the disk before the rename publishes it; otherwise
  // a power cut can leave the new name pointing at an empty file.
  if (::fsync(fd.Get()) != 0) {
    const int error = errno;
    DiscardTemporary(temporary);
    ThrowErrno(error, "sync " + temporary.string());
  }
  if (const int error = fd.Close(); error != 0) {
    DiscardTemporary(temporary);
    ThrowErrno(error, "close " + temporary.string());
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    DiscardTemporary(temporary);
    ThrowErrno(error, "rename " + temporary.string() + " to " + target.string());
  }
  SyncDirectory(parent);
}

boost::json::value ConfigStore::ReadJsonDocument(const fs::path& path) {
  const std::string content = ReadAll(path);
  std::string_view text = content;
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  boost::json::value document;
  try {
    document = json::Parse(text);
  } catch (const JsonException& e) {
    throw InvalidDataException(NotValidText(path, e), std::current_exception());
  }
  if (document.is_null()) throw InvalidDataException(path.string() + std::string(kIsEmpty));
  return document;
}

std::string ConfigStore::NotValidText(const fs::path& path, const std::exception& error) {
  return path.string() + std::string(kNotValid) + error.what();
}

}  // namespace dravin
