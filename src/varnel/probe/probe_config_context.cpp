/*
 * Loads probe.json through the shared JSON reader, then refuses a null identity directory, which
 * the reader accepts.
 */
#include "varnel/probe/probe_config_context.hpp"

#include "dravin/core/errors.hpp"
#include "dravin/hosting/config_store.hpp"

namespace varnel {

varnel::ProbeFile ProbeConfigContext::ReadProbeFile(const std::filesystem::path& path) {
  varnel::ProbeFile file = dravin::ConfigStore::ReadJson<varnel::ProbeFile>(path);
  // A left-out member keeps its default, so only an explicit null gets here.
  if (!file.Dravin.IdentityDir) {
    throw dravin::InvalidDataException(path.string() + " is not valid: " + std::string(kNullIdentityDir));
  }
  return file;
}

}  // namespace varnel
