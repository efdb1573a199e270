#pragma once
// Writes the node's small files so that a reader never sees a half-written
// one and none lands outside the store's directory, and reads JSON files
// into records with path-naming error texts.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_mapping.hpp"

namespace dravin {

class ConfigStore {
 public:
  // Files holding key material: readable and writable by their owner only.
  static constexpr mode_t kSecretFileMode = 0600;

  // Directories holding key material: entered and listed by their owner only.
  static constexpr mode_t kSecretDirectoryMode = 0700;

  inline static constexpr std::string_view kOutsideDirectory = "config files must stay inside the config directory";

  // What a write that put its file in place could not make durable. The
  // file is there for every reader, but a power cut may still undo the
  // rename or the creation of a directory; the owner decides how to say so.
  struct WriteOutcome {
    // The first failed directory sync ("sync <directory>: <reason>"), none
    // when every directory reached the disk.
    std::optional<std::string> SyncFailure;
  };

  // Keeps the absolute, normalized form of `directory`, which need not
  // exist. With `directoryMode` every directory the store creates, its own
  // and any missing ancestor included, gets exactly that mode whatever the
  // umask; otherwise 0777 less the umask.
  explicit ConfigStore(const std::filesystem::path& directory, std::optional<mode_t> directoryMode = std::nullopt);

  const std::filesystem::path& Directory() const noexcept { return directory_; }
  const std::optional<mode_t>& DirectoryMode() const noexcept { return directoryMode_; }

  // Stores `bytes` as the file `name` below the directory (sub-directories
  // allowed, created as needed), replacing an existing file in one step and
  // durably: the data reaches the disk before the rename, the rename and
  // every directory created on the way before the call returns. With `mode`
  // the file is created with exactly that mode from its first byte;
  // otherwise 0666 less the process's umask.
  //
  // A name that leaves the directory, or whose path below the directory
  // passes through a symbolic link, fails with InvalidOperationException
  // (kOutsideDirectory) before anything is written; the directory itself
  // and its ancestors may be links. A failure up to and including the
  // rename throws and leaves the old file; a failed directory sync after
  // it is reported in the outcome instead.
  WriteOutcome Write(std::string_view name, std::string_view bytes, std::optional<mode_t> mode = std::nullopt) const;
  WriteOutcome Write(std::string_view name, std::span<const std::uint8_t> bytes,
                     std::optional<mode_t> mode = std::nullopt) const;

  // Reads one JSON file (a leading UTF-8 byte-order mark skipped) into a T
  // under the strict reading rules. Fails with InvalidDataException naming
  // the path as given: the file does not exist, the document is null, or it
  // does not parse or map (the reader's error kept as the cause).
  template <class T>
  static T ReadJson(const std::filesystem::path& path) {
    const boost::json::value document = ReadJsonDocument(path);
    try {
      return json::FromValue<T>(document);
    } catch (const JsonException& e) {
      throw InvalidDataException(NotValidText(path, e), std::current_exception());
    }
  }

 private:
  // The parsed, non-null document of a file, or the errors of ReadJson.
  static boost::json::value ReadJsonDocument(const std::filesystem::path& path);
  static std::string NotValidText(const std::filesystem::path& path, const std::exception& error);

  std::filesystem::path directory_;
  std::optional<mode_t> directoryMode_;
};

}  // namespace dravin
