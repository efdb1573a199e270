#include "varnel/measurement/host/update_bridge.hpp"

#include <utility>

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_reader.hpp"
#include "dravin/core/node_binary.hpp"
#include "varnel/measurement/host/host_files.hpp"
#include "varnel/protocol/varnel_json_context.hpp"

namespace varnel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kErrField = "err";

std::string UpdateFile(std::string_view name) {
  std::string path(UpdateBridge::kUpdateDirName);
  path += '/';
  path += name;
  return path;
}

// The failures the bridge reports instead of passing on: the updater's
// files are optional, and a host without an updater is no error.
bool IsFileFailure(const dravin::NodeException& e) {
  return dravin::IsKind(e.Kind(), dravin::ErrorKind::Io) || dravin::IsKind(e.Kind(), dravin::ErrorKind::AccessDenied);
}

}  // namespace

UpdateBridge::UpdateBridge(const fs::path& baseDirectory, FileWriter writer, dravin::INodeLog& log,
                           ProgramHash programHash)
    : updateDir_(baseDirectory / kUpdateDirName),
      statusPath_(baseDirectory / kStatusDirName / kStatusFileName),
      writer_(std::move(writer)),
      log_(log),
      programHash_(std::move(programHash)) {
  if (!writer_) throw dravin::ArgumentException("the update bridge needs a file writer");
  if (!programHash_) throw dravin::ArgumentException("the update bridge needs a program hash source");
}

UpdateBridge::FileWriter UpdateBridge::WriterOf(dravin::ConfigStore store) {
  return [store = std::move(store)](std::string_view relativePath, std::string_view bytes) {
    // A directory sync that failed after the rename leaves the file in
    // place for the updater; only a power cut could still lose it, and the
    // panel repeats its offers.
    try {
      (void)store.Write(relativePath, bytes);
    } catch (const dravin::ObjectDisposedException&) {
      throw;
    } catch (const dravin::InvalidOperationException& e) {
      // The store refuses a place that a symbolic link leads out of: for
      // the bridge's fixed names that is a file that cannot be written.
      throw dravin::IoException("write " + std::string(relativePath) + ": " + e.what(), std::current_exception());
    }
  };
}

std::optional<std::string> UpdateBridge::RunningProgramHash() { return dravin::NodeBinary::Sha256(); }

void UpdateBridge::StoreOffer(const UpdateOfferParams& offer) {
  if (!offer.Manifest || !offer.Signature) {
    throw dravin::ArgumentException("an update offer needs a manifest and a signature text");
  }
  // std::string holds the UTF-8 bytes that the JSON reader produced, so
  // its size is the byte count that the limits are about.
  const std::string& manifest = *offer.Manifest;
  const std::string& signature = *offer.Signature;
  if (manifest.empty() || manifest.size() > kMaxManifestBytes || signature.empty() ||
      signature.size() > kMaxSignatureBytes) {
    log_.Warn(kOfferSizeIgnored);
    return;
  }

  {
    std::lock_guard lock(writeMutex_);
    try {
      if (SameContent(updateDir_ / kOfferManifestName, manifest) &&
          SameContent(updateDir_ / kOfferSignatureName, signature)) {
        return;
      }
      writer_(UpdateFile(kOfferManifestName), manifest);
      writer_(UpdateFile(kOfferSignatureName), signature);
    } catch (const dravin::NodeException& e) {
      if (!IsFileFailure(e)) throw;
      log_.Warn(kOfferNotStored, {{std::string(kErrField), e.what()}});
      return;
    }
  }
  log_.Log(dravin::NodeLogLevel::Info, kOfferReceived);
}

void UpdateBridge::RequestApply() {
  {
    std::lock_guard lock(writeMutex_);
    try {
      writer_(UpdateFile(kApplyRequestName), std::string_view());
    } catch (const dravin::NodeException& e) {
      if (!IsFileFailure(e)) throw;
      log_.Warn(kApplyNotRequested, {{std::string(kErrField), e.what()}});
      return;
    }
  }
  log_.Log(dravin::NodeLogLevel::Info, kApplyRequested);
}

std::optional<UpdateStatus> UpdateBridge::ReadStatus() const {
  const SmallFile file = ReadSmallFile(statusPath_, kMaxStatusBytes);
  if (file.Status != SmallFileStatus::Read) return std::nullopt;
  try {
    const boost::json::value document = dravin::json::Parse(file.Bytes);
    if (document.is_null()) return std::nullopt;
    return VarnelJsonContext::FromValue<UpdateStatus>(document);
  } catch (const dravin::JsonException&) {
    return std::nullopt;
  }
}

std::optional<dravin::BinaryAttestation> UpdateBridge::ReadAttestation() const {
  std::optional<std::string> hash = programHash_();
  if (!hash) return std::nullopt;
  std::optional<std::string> manifest = ReadSmallText(kInstalledManifestName, kMaxManifestBytes);
  std::optional<std::string> signature = ReadSmallText(kInstalledSignatureName, kMaxSignatureBytes);
  // A manifest without its signature, or the reverse, proves nothing.
  if (!manifest || !signature) {
    manifest.reset();
    signature.reset();
  }
  return dravin::BinaryAttestation{std::move(hash), std::move(manifest), std::move(signature)};
}

bool UpdateBridge::SameContent(const fs::path& path, std::string_view bytes) {
  // Reading at most the offer's own length: a longer file differs, and a
  // huge one is never read. A file that cannot be read is rewritten.
  const SmallFile file = ReadSmallFile(path, bytes.size());
  return file.Status == SmallFileStatus::Read && file.Bytes == bytes;
}

std::optional<std::string> UpdateBridge::ReadSmallText(std::string_view name, std::size_t limit) const {
  const SmallFile file = ReadSmallFile(statusPath_.parent_path() / name, limit);
  if (file.Status != SmallFileStatus::Read) return std::nullopt;
  return ToValidUtf8(file.Bytes);
}

}  // namespace varnel
