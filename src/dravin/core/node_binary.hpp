#pragma once
// The hash of the running program, for attestation: computed once per
// process, read from any task.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "dravin/core/task_handle.hpp"

namespace dravin {

// SHA-256 of a file's contents as 64 lower-case hex digits, read 64 KiB at
// a time. None when the file cannot be opened or read (missing, denied,
// input/output error); a failure of the digest itself is a
// CryptographicException.
std::optional<std::string> Sha256OfFile(const std::filesystem::path& path);

// One file's hash, computed on first use and kept: concurrent first uses
// wait for the one computation, and later uses return the kept value (hash
// or none) even when the file has been replaced since.
class FileHashOnce {
 public:
  explicit FileHashOnce(std::filesystem::path path) : path_(std::move(path)) {}
  const std::optional<std::string>& Value();

 private:
  std::filesystem::path path_;
  std::once_flag once_;
  std::optional<std::string> value_;
};

class NodeBinary {
 public:
  // Opened directly, it reads the program that runs, even when the file
  // on disk has been replaced or removed since the start.
  static constexpr const char* ProgramPath = "/proc/self/exe";

  // The running program's hash, computed on first use; none when it
  // cannot be read.
  static const std::optional<std::string>& Sha256();

  // Starts the one computation on `executor` (the worker pool) so that the
  // value is usually ready before the first authentication; waiting for
  // the returned task is optional.
  static TaskHandle<void> ComputeSha256Async(const boost::asio::any_io_executor& executor);
};

}  // namespace dravin
