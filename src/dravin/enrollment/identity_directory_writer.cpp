#include "dravin/enrollment/identity_directory_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "dravin/core/errors.hpp"
#include "dravin/enrollment/trust_file_writer.hpp"
#include "dravin/hosting/config_store.hpp"
#include "dravin/hosting/trust_file.hpp"

namespace dravin {
namespace fs = std::filesystem;

IdentityDirectoryWriter::IdentityDirectoryWriter(const fs::path& directory)
    : directory_(fs::absolute(directory).lexically_normal()) {
  for (fs::path walk = directory_; !walk.empty(); walk = walk.parent_path()) {
    std::error_code ec;
    const auto status = fs::symlink_status(walk, ec);
    if (status.type() != fs::file_type::not_found) break;
    missing_.insert(missing_.begin(), walk);
    if (walk == walk.root_path()) break;
  }
}

IdentityDirectoryWriter::~IdentityDirectoryWriter() {
  if (!committed_) Rollback();
}

void IdentityDirectoryWriter::Note(std::string_view name) {
  if (std::find(written_.begin(), written_.end(), name) == written_.end()) written_.emplace_back(name);
}

void IdentityDirectoryWriter::Write(std::string_view name, std::span<const std::uint8_t> bytes,
                                    std::optional<mode_t> mode) {
  Write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

void IdentityDirectoryWriter::Write(std::string_view name, std::string_view bytes, std::optional<mode_t> mode) {
  const ConfigStore store(directory_, ConfigStore::kSecretDirectoryMode);
  // A write that throws left the file that was there (and its own
  // temporary file is gone): only a file that was put in place is ours.
  const ConfigStore::WriteOutcome outcome = store.Write(name, bytes, mode);
  Note(name);
  // An identity that a power cut could undo is no identity: the panel
  // would know a node whose keys are gone.
  if (outcome.SyncFailure) throw IoException(*outcome.SyncFailure);
}

void IdentityDirectoryWriter::WriteTrust(std::string_view genesis, std::span<const SignedStatementDto> chain,
                                         std::span<const std::string> controllers) {
  Write(TrustFile::FileName, TrustFileText(genesis, chain, controllers));
}

void IdentityDirectoryWriter::Rollback() noexcept {
  for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
    const fs::path file = directory_ / *it;
    // unlink, not remove: a directory of that name was not ours.
    ::unlink(file.c_str());
  }
  written_.clear();
  for (auto it = missing_.rbegin(); it != missing_.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) break;
  }
  missing_.clear();
}

}  // namespace dravin
