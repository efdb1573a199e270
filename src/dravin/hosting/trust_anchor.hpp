#pragma once
// A node's pinned operator trust: the genesis hash fixed at enrollment, the
// operator-set chain leading from it, the node's owner passkeys and the set
// in force. Newer chains from the panel are accepted only when they verify
// from the same genesis, carry a higher version and extend the chain in
// force, and are then stored in trust.json. A node enrolled without a trust root has an empty anchor that
// accepts nothing.
//
// One lock guards the file and the set; a chain is verified and written
// while holding it, so no reader sees a set whose file write is still in
// progress. Signature checks run outside it. Callers must not hold locks of
// their own that the anchor's other callers might wait for.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravin/core/node_log.hpp"
#include "dravin/core/signed_statement_dto.hpp"
#include "dravin/hosting/config_store.hpp"
#include "dravin/hosting/server_verifier.hpp"
#include "dravin/hosting/trust_file.hpp"
#include "dravin/identity/operator_set.hpp"

namespace dravin {

class TrustAnchor final : public IServerVerifier {
 public:
  inline static constexpr std::string_view kDoesNotVerify =
      " does not verify against its pinned genesis; remove the node's identity and enroll again";
  inline static constexpr std::string_view kPanelSetDoesNotVerify =
      "the operator set from the panel does not verify against the pinned genesis; ignoring it";
  inline static constexpr std::string_view kPanelSetForks =
      "the operator set from the panel does not extend the pinned chain; ignoring it";
  inline static constexpr std::string_view kCouldNotSave = "could not save trust.json";
  inline static constexpr std::string_view kSavedNotSynced = "saved trust.json but could not sync it to disk";
  inline static constexpr std::string_view kSetUpdated = "operator set updated";
  inline static constexpr std::string_view kErrField = "err";
  inline static constexpr std::string_view kVersionField = "version";

  // Loads trust.json of the identity directory when it exists. Fails with
  // InvalidDataException when its chain does not lead from its genesis,
  // and with the ConfigStore::ReadJson errors when it cannot be read. The
  // log must outlive the anchor.
  static std::shared_ptr<TrustAnchor> Load(const std::filesystem::path& directory, INodeLog& log);

  // The one anchor without a trust root: no file, no set, no store, and a
  // log that discards everything.
  static const std::shared_ptr<TrustAnchor>& Empty();

  TrustAnchor(const TrustAnchor&) = delete;
  TrustAnchor& operator=(const TrustAnchor&) = delete;

  // Takes a chain from the panel: when it verifies from the pinned genesis,
  // ends in a higher version than the set in force and begins with the
  // statements of the chain in force, text for text, it becomes the set in
  // force and is stored. A newer chain that forks from the one in force is
  // ignored with a warning: a passkey the operators removed could otherwise
  // sign a fork from before its removal and name servers of its own. Returns the version in force afterwards, 0
  // without a set. A failed save of an input/output or access kind is
  // logged and the new set is used all the same, and every later call saves
  // it again until the save holds; any other failure of the save reaches the
  // caller. A file that is in place but whose directory
  // could not be synced is saved, and logged as such.
  std::int32_t ApplyChain(std::span<const SignedStatementDto> chain);

  // The owner passkeys (credential ids, in file order, repetitions kept)
  // that are keys of the set in force.
  std::vector<std::string> OwnerKeys() const;
  // Whether a key of the set in force has this credential id (exact
  // comparison).
  bool IsOperatorKey(std::string_view credentialId) const;

  // True when a set is in force and names at least one server key.
  bool HasKeys() const override;
  // True when any server key of the set in force, in statement order,
  // verifies the signature.
  bool Verify(std::string_view context, std::span<const std::uint8_t> payload,
              std::span<const std::uint8_t> signature) const override;

  // Whether the node was enrolled with a trust root (has a trust file).
  bool HasTrustRoot() const;
  // The file as loaded or last applied; none without a trust root.
  std::optional<TrustFile> File() const;
  // The set in force; null without a trust root.
  std::shared_ptr<const OperatorSet> Current() const;
  // The version of the set in force, 0 without one.
  std::int32_t CurrentVersion() const;

 private:
  TrustAnchor(std::optional<ConfigStore> store, INodeLog& log, std::optional<TrustFile> file,
              std::shared_ptr<const OperatorSet> current);

  std::int32_t CurrentVersionLocked() const noexcept;
  // False, logged, for a failure of an input/output or access kind; any
  // other failure is thrown.
  bool SaveLocked(const TrustFile& file);

  const std::optional<ConfigStore> store_;
  INodeLog& log_;
  mutable std::mutex mutex_;
  std::optional<TrustFile> file_;
  // Never changed in place: a newer set replaces the pointer, so a reader
  // may keep using the set it took after releasing the lock.
  std::shared_ptr<const OperatorSet> current_;
  // The set in force could not be saved: the next offer saves it again.
  bool unsaved_ = false;
};

}  // namespace dravin
