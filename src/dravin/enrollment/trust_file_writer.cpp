#include "dravin/enrollment/trust_file_writer.hpp"

#include "dravin/core/errors.hpp"
#include "dravin/hosting/config_store.hpp"
#include "dravin/hosting/trust_file.hpp"

namespace dravin {

std::string TrustFileText(std::string_view genesis, std::span<const SignedStatementDto> chain,
                          std::span<const std::string> controllers) {
  TrustFile file;
  file.Genesis = std::string(genesis);
  file.Chain.assign(chain.begin(), chain.end());
  file.Controllers.assign(controllers.begin(), controllers.end());
  return file.ToJson();
}

void WriteTrustFile(const std::filesystem::path& directory, std::string_view genesis,
                    std::span<const SignedStatementDto> chain, std::span<const std::string> controllers) {
  // Absolute first: the store refuses an empty path, which here means the
  // working directory. The directory also holds the node's keys.
  const ConfigStore store(std::filesystem::absolute(directory), ConfigStore::kSecretDirectoryMode);
  const ConfigStore::WriteOutcome outcome = store.Write(TrustFile::FileName, TrustFileText(genesis, chain, controllers));
  if (outcome.SyncFailure) throw IoException(*outcome.SyncFailure);
}

}  // namespace dravin
