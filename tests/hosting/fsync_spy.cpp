/*
 * Defines the program's own fsync and routes its calls through Observe, which decides whether to
 * sync for real or report a chosen error. The spy object holds no data itself: its constructor and
 * destructor switch one process-wide state on and off and clear it both times. A mutex guards that
 * state, because the code under test may sync from several threads. Descriptors are matched to
 * paths through the links in /proc/self/fd.
 */
#include "hosting/fsync_spy.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

namespace dravin::testing {
namespace {

struct SpyState {
  std::mutex mutex;
  bool active = false;
  std::vector<std::filesystem::path> directories;
  std::map<std::filesystem::path, int> failures;
};

// Built on first use, so an fsync during static initialization elsewhere still finds a constructed
// state.
SpyState& State() {
  static SpyState state;
  return state;
}

std::optional<std::filesystem::path> PathOf(int fd) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (length <= 0) return std::nullopt;
  // readlink adds no terminating zero, so the length must be passed along.
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(length)));
}

// The error to report for this call, 0 to sync for real.
int Observe(int fd) {
  SpyState& state = State();
  const std::lock_guard lock(state.mutex);
  if (!state.active) return 0;
  const std::optional<std::filesystem::path> path = PathOf(fd);
  if (!path) return 0;
  struct stat status {};
  // Recorded before the failure lookup, so a directory whose sync is made to fail is listed too.
  if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) state.directories.push_back(*path);
  const auto failure = state.failures.find(*path);
  return failure == state.failures.end() ? 0 : failure->second;
}

}  // namespace

FsyncSpy::FsyncSpy() {
  const std::lock_guard lock(State().mutex);
  State().active = true;
  State().directories.clear();
  State().failures.clear();
}

FsyncSpy::~FsyncSpy() {
  const std::lock_guard lock(State().mutex);
  State().active = false;
  State().directories.clear();
  State().failures.clear();
}

std::vector<std::filesystem::path> FsyncSpy::SyncedDirectories() const {
  const std::lock_guard lock(State().mutex);
  return State().directories;
}

void FsyncSpy::Fail(const std::filesystem::path& path, int error) {
  const std::lock_guard lock(State().mutex);
  std::error_code ec;
  // The kernel's link names the resolved path, so symbolic links in the given one must be resolved
  // for the map lookup to match. The weak form also accepts a path that does not exist yet.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  State().failures[ec ? path : canonical] = error;
}

}  // namespace dravin::testing

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  // RTLD_NEXT skips this definition; calling fsync by name here would recurse without end.
  static const Fsync real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  if (const int error = dravin::testing::Observe(fd); error != 0) {
    errno = error;
    return -1;
  }
  return real(fd);
}
