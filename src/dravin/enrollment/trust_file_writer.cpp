#include "dravin/enrollment/trust_file_writer.hpp"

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

}  // namespace dravin
