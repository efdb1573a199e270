#pragma once
// Writes the files of a new identity directory so that a failure part-way
// leaves the disk as it was before the enrollment: every file this writer
// put in place (created or replaced) is removed again, and so is every
// directory it created, while a file whose write failed and a directory
// that existed before stay.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravin/core/signed_statement_dto.hpp"

namespace dravin {

class IdentityDirectoryWriter {
 public:
  // Notes which directories on the way to `directory` do not exist yet.
  explicit IdentityDirectoryWriter(const std::filesystem::path& directory);
  // Rolls back unless committed.
  ~IdentityDirectoryWriter();
  IdentityDirectoryWriter(const IdentityDirectoryWriter&) = delete;
  IdentityDirectoryWriter& operator=(const IdentityDirectoryWriter&) = delete;

  // Replaces the file `name` atomically and durably, with `mode` from its
  // first byte when given; every directory created on the way is 0700.
  // File system failures, a failed sync included, reach the caller.
  void Write(std::string_view name, std::span<const std::uint8_t> bytes, std::optional<mode_t> mode = std::nullopt);
  void Write(std::string_view name, std::string_view bytes, std::optional<mode_t> mode = std::nullopt);
  // trust.json pinning `genesis`.
  void WriteTrust(std::string_view genesis, std::span<const SignedStatementDto> chain,
                  std::span<const std::string> controllers);

  // Keeps what was written.
  void Commit() noexcept { committed_ = true; }
  // Removes the files put in place so far and the directories created, deepest
  // first; a directory that is not empty then stays. Never fails.
  void Rollback() noexcept;

 private:
  void Note(std::string_view name);

  std::filesystem::path directory_;
  // Missing when the writer was made, outermost first.
  std::vector<std::filesystem::path> missing_;
  std::vector<std::string> written_;
  bool committed_ = false;
};

}  // namespace dravin
