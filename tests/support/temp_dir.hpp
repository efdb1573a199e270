#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the fixture goes away.

#include <filesystem>
#include <string>

namespace dravin::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes a file below the directory, creating parents.
  std::filesystem::path Write(const std::string& name, const std::string& bytes) const;
  // Reads a whole file.
  static std::string Read(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
};

}  // namespace dravin::testing
