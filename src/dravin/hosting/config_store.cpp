#include "dravin/hosting/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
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


constexpr mode_t kDefaultDirectoryMode = 0777;

// Directories and the temporary file are opened relative to their parent's
// descriptor, one component at a time, so no component below the store's
// directory can be swapped for a link between the check and the use.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Removes the temporary file of a failed write; what failed is reported
// by the caller, so a failure to remove it is not.
void DiscardTemporary(int directoryFd, const std::string& name) noexcept { ::unlinkat(directoryFd, name.c_str(), 0); }

void WriteAll(int fd, std::string_view bytes, int directoryFd, const std::string& name, const fs::path& temporary) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      DiscardTemporary(directoryFd, name);
      ThrowErrno(error, "write " + temporary.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The failed directory syncs of one write; the first one is reported.
class SyncFailures {
 public:
  // Makes a directory's entries durable: a created directory, a created
  // sub-directory or a renamed file is otherwise only in the page cache,
  // and a power cut can bring back the old entry, or none at all.
  void Sync(int directoryFd, const fs::path& directory) {
    // EINVAL: a file system that cannot sync directories has nothing to sync.
    if (::fsync(directoryFd) == 0 || errno == EINVAL) return;
    const int error = errno;
    if (!first_) {
      first_ = "sync " + directory.string() + ": " + std::system_category().message(error);
    }
  }

  std::optional<std::string> Take() { return std::move(first_); }

 private:
  std::optional<std::string> first_;
};

// Gives a directory the store just made its exact mode: mkdir only ever
// narrows the requested mode by the umask, so this never exposes more than
// asked for.
void SetExactMode(int fd, std::optional<mode_t> mode, const fs::path& path) {
  if (mode && ::fchmod(fd, *mode & 07777) != 0) ThrowErrno(errno, "set the mode of " + path.string());
}

mode_t CreationMode(std::optional<mode_t> mode) { return mode ? (*mode & 07777) : kDefaultDirectoryMode; }

// Opens the store's own directory, creating it and its missing ancestors.
// Links at or above it are followed: they are the host's layout, not
// something written below the store.
FileDescriptor OpenOrCreateStoreDirectory(const fs::path& path, std::optional<mode_t> mode, SyncFailures& syncs) {
  FileDescriptor fd(::open(path.c_str(), kDirectoryFlags));
  if (fd.Get() >= 0) return fd;
  const int error = errno;
  const fs::path parent = path.parent_path();
  if (error != ENOENT || parent == path || !path.has_filename()) ThrowErrno(error, "open " + path.string());

  const FileDescriptor parentFd = OpenOrCreateStoreDirectory(parent, mode, syncs);
  const std::string name = path.filename().string();
  const bool created = ::mkdirat(parentFd.Get(), name.c_str(), CreationMode(mode)) == 0;
  if (!created && errno != EEXIST) ThrowErrno(errno, "create directory " + path.string());
  FileDescriptor made(::openat(parentFd.Get(), name.c_str(), kDirectoryFlags));
  if (made.Get() < 0) ThrowErrno(errno, "open " + path.string());
  if (created) {
    SetExactMode(made.Get(), mode, path);
    syncs.Sync(parentFd.Get(), parent);
  }
  return made;
}

// Whether the entry `name` in the directory is a symbolic link.
bool IsLink(int directoryFd, const std::string& name) {
  struct stat status {};
  return ::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// Opens the sub-directory `name` of an open directory without following a
// link, creating it when it is missing.
FileDescriptor OpenOrCreateSubdirectory(int parentFd, const std::string& name, const fs::path& path,
                                        std::optional<mode_t> mode, SyncFailures& syncs) {
  bool created = false;
  for (;;) {
    FileDescriptor fd(::openat(parentFd, name.c_str(), kDirectoryFlags | O_NOFOLLOW));
    if (fd.Get() >= 0) {
      if (created) {
        SetExactMode(fd.Get(), mode, path);
        syncs.Sync(parentFd, path.parent_path());
      }
      return fd;
    }
    const int error = errno;
    if ((error == ELOOP || error == ENOTDIR) && IsLink(parentFd, name)) {
      throw InvalidOperationException(std::string(ConfigStore::kOutsideDirectory));
    }
    if (error != ENOENT || created) ThrowErrno(error, "create directory " + path.string());
    if (::mkdirat(parentFd, name.c_str(), CreationMode(mode)) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      ThrowErrno(errno, "create directory " + path.string());
    }
  }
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

ConfigStore::ConfigStore(const fs::path& directory, std::optional<mode_t> directoryMode)
    : directoryMode_(directoryMode) {
  if (directory.empty()) throw ArgumentException("the config directory path is empty");
  std::error_code ec;
  const fs::path absolute = fs::absolute(directory, ec);
  if (ec) ThrowSystemError(boost::system::error_code(ec), "resolve " + directory.string());
  directory_ = absolute.lexically_normal();
  // One form for "/etc/node" and "/etc/node/".
  if (!directory_.has_filename() && directory_ != directory_.root_path()) directory_ = directory_.parent_path();
}

ConfigStore::WriteOutcome ConfigStore::Write(std::string_view name, std::span<const std::uint8_t> bytes,
                                             std::optional<mode_t> mode) const {
  return Write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

ConfigStore::WriteOutcome ConfigStore::Write(std::string_view name, std::string_view bytes,
                                             std::optional<mode_t> mode) const {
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
  // Lexically normal and inside: only plain names, no "." or "..".
  const fs::path below = target.lexically_relative(directory_);

  SyncFailures syncs;
  FileDescriptor directoryFd = OpenOrCreateStoreDirectory(directory_, directoryMode_, syncs);
  fs::path directory = directory_;
  for (auto component = below.begin(); std::next(component) != below.end(); ++component) {
    directory /= *component;
    directoryFd = OpenOrCreateSubdirectory(directoryFd.Get(), component->string(), directory, directoryMode_, syncs);
  }
  const int parentFd = directoryFd.Get();
  const std::string fileName = target.filename().string();

  // A stale temporary file is removed rather than truncated: truncation
  // would keep its owner and mode, and follow it if it were a symbolic link.
  const std::string temporaryName = fileName + std::string(kTemporarySuffix);
  const fs::path temporary = target.native() + std::string(kTemporarySuffix);
  if (::unlinkat(parentFd, temporaryName.c_str(), 0) != 0 && errno != ENOENT) {
    ThrowErrno(errno, "remove " + temporary.string());
  }

  FileDescriptor fd(::openat(parentFd, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             mode ? *mode : kDefaultFileMode));
  if (fd.Get() < 0) ThrowErrno(errno, "create " + temporary.string());
  // The umask only narrows a mode, and the file is still empty here, so
  // setting the exact mode now never exposes a byte.
  if (mode && ::fchmod(fd.Get(), *mode & 07777) != 0) {
    const int error = errno;
    DiscardTemporary(parentFd, temporaryName);
    ThrowErrno(error, "set the mode of " + temporary.string());
  }
  WriteAll(fd.Get(), bytes, parentFd, temporaryName, temporary);
  // The data must be on the disk before the rename publishes it; otherwise
  // a power cut can leave the new name pointing at an empty file.
  if (::fsync(fd.Get()) != 0) {
    const int error = errno;
    DiscardTemporary(parentFd, temporaryName);
    ThrowErrno(error, "sync " + temporary.string());
  }
  if (const int error = fd.Close(); error != 0) {
    DiscardTemporary(parentFd, temporaryName);
    ThrowErrno(error, "close " + temporary.string());
  }
  // The rename replaces a link in the target's place instead of following
  // it, so the file cannot land outside through one.
  if (::renameat(parentFd, temporaryName.c_str(), parentFd, fileName.c_str()) != 0) {
    const int error = errno;
    DiscardTemporary(parentFd, temporaryName);
    ThrowErrno(error, "rename " + temporary.string() + " to " + target.string());
  }
  // From here on the file is in place: what fails now costs durability,
  // not the write.
  syncs.Sync(parentFd, target.parent_path());
  return WriteOutcome{syncs.Take()};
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
