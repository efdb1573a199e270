#include "support/small_tmpfs.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace dravin::testing {

namespace {

std::string ErrnoText(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Writes `block` again and again, halving it each time the file system
// refuses it, down to a single byte; 0 once even that one is refused with
// ENOSPC, otherwise the errno that stopped it.
int WriteUntilFull(int fd, std::vector<char>& block) {
  std::size_t size = block.size();
  while (size > 0) {
    const ssize_t written = ::write(fd, block.data(), size);
    if (written > 0) continue;
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != ENOSPC) return errno;
    size /= 2;
  }
  return 0;
}

}  // namespace

SmallTmpfs::SmallTmpfs(std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("varnel-test", dir_.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0) {
    mountError_ = errno;
    problem_ = ErrnoText("mount a " + std::to_string(bytes / 1024) + " KiB tmpfs on " + dir_.Path().string() +
                             (mountError_ == EPERM ? " (this test needs the right to mount, as root has)" : ""),
                         mountError_);
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  // Detached rather than unmounted: a child that still has a file open on
  // it must not keep the test from going on; the directory left beneath is
  // empty and goes with the temporary directory.
  if (mounted_) ::umount2(dir_.Path().c_str(), MNT_DETACH);
}

bool SmallTmpfs::Fill() {
  if (!mounted_) return false;
  const std::filesystem::path filler = dir_ / kFillerName;
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    problem_ = ErrnoText("create " + filler.string(), errno);
    return false;
  }
  std::vector<char> block(64 * 1024, 'f');
  const int error = WriteUntilFull(fd, block);
  ::close(fd);
  if (error != 0) {
    problem_ = ErrnoText("fill " + filler.string(), error);
    return false;
  }

  // Full for the filler is not yet full for everyone: a new file needs a
  // page of its own, which must not be left either.
  const std::filesystem::path check = dir_ / "fill-check";
  const int checkFd = ::open(check.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (checkFd < 0) {
    problem_ = ErrnoText("create " + check.string(), errno);
    return false;
  }
  const ssize_t written = ::write(checkFd, "x", 1);
  const int checkError = errno;
  ::close(checkFd);
  ::unlink(check.c_str());
  if (written >= 0 || checkError != ENOSPC) {
    problem_ = written >= 0 ? "a new file still took a byte after " + filler.string() + " filled the disk"
                            : ErrnoText("write " + check.string(), checkError);
    return false;
  }
  return true;
}

void SmallTmpfs::Free() {
  if (mounted_) ::unlink((dir_ / kFillerName).c_str());
}

}  // namespace dravin::testing
