#pragma once
// A file system of its own for a node's files, small enough to fill on cue:
// a tmpfs of a few hundred KiB mounted on a fresh temporary directory, with
// a filler file that takes every byte left until the next write fails with
// ENOSPC, and gives them back when it is removed. Detached when the fixture
// goes away, so a child still holding a file open cannot keep it mounted.
//
//   SmallTmpfs disk;
//   if (disk.MountError() == EPERM) GTEST_SKIP() << disk.Problem();
//   ASSERT_TRUE(disk.Mounted()) << disk.Problem();
//   ... write the node's files below disk.Path() ...
//   ASSERT_TRUE(disk.Fill()) << disk.Problem();
//   ... every write now fails ...
//   disk.Free();
//
// Mounting takes the right to mount (root, as the tests run here and in
// CI); without it MountError() is EPERM.

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace dravin::testing {

class SmallTmpfs {
 public:
  static constexpr std::size_t kDefaultBytes = 256 * 1024;
  static constexpr const char* kFillerName = "filler";

  explicit SmallTmpfs(std::size_t bytes = kDefaultBytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool Mounted() const noexcept { return mounted_; }
  // The errno of a mount that failed, 0 once mounted.
  int MountError() const noexcept { return mountError_; }
  // What went wrong last, for a failure or skip message.
  const std::string& Problem() const noexcept { return problem_; }

  const std::filesystem::path& Path() const noexcept { return dir_.Path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

  // Grows the filler until the file system refuses another byte, then
  // checks that a new file cannot take one either. False, with Problem(),
  // when a write fails for another reason or space is still left.
  bool Fill();
  // Removes the filler: the space it held is free again.
  void Free();

 private:
  TempDir dir_;
  bool mounted_ = false;
  int mountError_ = 0;
  std::string problem_;
};

}  // namespace dravin::testing
