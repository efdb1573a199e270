#pragma once
// Watches the fsync calls of this test program: which files and directories
// were synced, and makes the sync of a chosen path fail. The program's own
// fsync stands in for the C library's (the code under test is linked into
// it), so production code needs no seam for this.

#include <filesystem>
#include <optional>
#include <vector>

namespace dravin::testing {

class FsyncSpy {
 public:
  // Starts watching; one spy at a time.
  FsyncSpy();
  ~FsyncSpy();
  FsyncSpy(const FsyncSpy&) = delete;
  FsyncSpy& operator=(const FsyncSpy&) = delete;

  // The directories synced so far, in call order.
  std::vector<std::filesystem::path> SyncedDirectories() const;
  // Makes every later sync of `path` fail with `error`, without syncing.
  void Fail(const std::filesystem::path& path, int error);
};

}  // namespace dravin::testing
