#pragma once
// The probe's side of the file exchange with an external updater: it drops
// the panel's offers and apply requests next to its configuration file and
// reads back the updater's status and the installed release. The probe
// never runs, checks or installs anything itself.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dravin/core/binary_attestation.hpp"
#include "dravin/core/node_log.hpp"
#include "dravin/hosting/config_store.hpp"
#include "varnel/protocol/node_status_records.hpp"

namespace varnel {

class UpdateBridge {
 public:
  // Writes one file atomically; the path is relative to the base
  // directory. Failures are exceptions of the core hierarchy.
  using FileWriter = std::function<void(std::string_view relativePath, std::string_view bytes)>;
  // The running program's SHA-256 as hex, none when it cannot be computed.
  using ProgramHash = std::function<std::optional<std::string>()>;

  inline static constexpr std::string_view kUpdateDirName = "update";
  inline static constexpr std::string_view kStatusDirName = "update-status";
  inline static constexpr std::string_view kStatusFileName = "status.json";
  inline static constexpr std::string_view kOfferManifestName = "offer.manifest";
  inline static constexpr std::string_view kOfferSignatureName = "offer.sig";
  inline static constexpr std::string_view kApplyRequestName = "apply.request";
  inline static constexpr std::string_view kInstalledManifestName = "installed.manifest";
  inline static constexpr std::string_view kInstalledSignatureName = "installed.sig";

  static constexpr std::size_t kMaxManifestBytes = 4096;
  static constexpr std::size_t kMaxSignatureBytes = 512;
  static constexpr std::size_t kMaxStatusBytes = 4096;

  inline static constexpr std::string_view kOfferSizeIgnored = "ignoring an update offer of an unexpected size";
  inline static constexpr std::string_view kOfferReceived = "update offer received";
  inline static constexpr std::string_view kOfferNotStored =
      "could not store the update offer (is the updater installed?)";
  inline static constexpr std::string_view kApplyRequested = "update requested";
  inline static constexpr std::string_view kApplyNotRequested =
      "could not request the update (is the updater installed?)";

  // `baseDirectory` is the directory of the configuration file; `writer`
  // writes below it. The log must outlive the bridge.
  UpdateBridge(const std::filesystem::path& baseDirectory, FileWriter writer, dravin::INodeLog& log,
               ProgramHash programHash = RunningProgramHash);

  // The atomic writer of a configuration store, for the store's directory.
  static FileWriter WriterOf(dravin::ConfigStore store);
  // The hash of the running program, computed once per process.
  static std::optional<std::string> RunningProgramHash();

  // Where the probe writes: the base directory joined with "update".
  const std::filesystem::path& UpdateDir() const noexcept { return updateDir_; }
  // The updater's status file; its directory holds the installed release.
  const std::filesystem::path& StatusPath() const noexcept { return statusPath_; }

  // Stores the offer's manifest and signature unless they have the wrong
  // size or are stored already. Throws ArgumentException for an offer
  // without manifest or signature text, before any file work; file
  // failures are logged, other failures passed on.
  void StoreOffer(const UpdateOfferParams& offer);

  // Drops the empty apply request, also when one is there already.
  void RequestApply();

  // The updater's status; none when it is missing, over 4096 bytes,
  // unreadable, malformed or null.
  std::optional<UpdateStatus> ReadStatus() const;

  // The running program's hash, with the installed release's manifest and
  // signature when both can be read; none without the hash.
  std::optional<dravin::BinaryAttestation> ReadAttestation() const;

 private:
  // Whether the file holds exactly `bytes`; one that cannot be read does
  // not, and is rewritten.
  static bool SameContent(const std::filesystem::path& path, std::string_view bytes);
  // A file next to the status file as UTF-8 text, none when missing, over
  // `limit` bytes or unreadable.
  std::optional<std::string> ReadSmallText(std::string_view name, std::size_t limit) const;

  std::filesystem::path updateDir_;
  std::filesystem::path statusPath_;
  FileWriter writer_;
  dravin::INodeLog& log_;
  ProgramHash programHash_;
  // The store's atomic replace holds only for one writer of a file at a
  // time, and the offer's two files belong together; so the bridge's own
  // writes, which notifications may start concurrently, go one by one.
  std::mutex writeMutex_;
};

}  // namespace varnel
