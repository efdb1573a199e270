/*
 * Keeps the operator set the node accepts, starting from the genesis in its trust file and moving
 * on as the panel offers chains that extend the pinned one. Load verifies the stored chain before
 * an anchor exists, and ApplyChain verifies, compares, saves and then replaces. One mutex guards
 * the file, the current set and the unsaved flag; methods ending in Locked expect the caller to
 * hold it. The set is immutable and shared by pointer, so a reader may go on using one that has
 * since been replaced.
 */
#include "dravin/hosting/trust_anchor.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "dravin/core/errors.hpp"
#include "dravin/identity/operator_trust.hpp"
#include "dravin/identity/server_signature.hpp"
#include "dravin/identity/signed_statement.hpp"

namespace dravin {
namespace fs = std::filesystem;

namespace {

std::vector<SignedStatement> ToStatements(std::span<const SignedStatementDto> chain) {
  std::vector<SignedStatement> statements;
  statements.reserve(chain.size());
  for (const auto& dto : chain) statements.push_back(StatementMapping::ToSignedStatement(dto));
  return statements;
}

bool HasKey(const OperatorSet& set, std::string_view credentialId) {
  return std::any_of(set.Keys.begin(), set.Keys.end(),
                     [&](const OperatorKey& key) { return key.CredentialId == credentialId; });
}

// Failures of a save that leave the node working: the disk or its
// permissions, not the program.
bool IsSaveFailure(const NodeException& e) {
  return IsKind(e.Kind(), ErrorKind::Io) || IsKind(e.Kind(), ErrorKind::AccessDenied);
}

// Whether `chain` begins with every statement of `pinned`. Only the texts
// count: the panel may send a statement with another, equally valid
// assertion, and it is still the same step of the same chain.
bool Extends(std::span<const SignedStatementDto> chain, const std::vector<SignedStatementDto>& pinned) {
  // The length is tested first because std::equal reads as many elements of the chain as are
  // pinned. With A, B pinned, the chain A, B, C passes, while A alone or A, C, D does not.
  if (chain.size() < pinned.size()) return false;
  return std::equal(pinned.begin(), pinned.end(), chain.begin(),
                    [](const SignedStatementDto& a, const SignedStatementDto& b) { return a.Statement == b.Statement; });
}

}  // namespace

TrustAnchor::TrustAnchor(std::optional<ConfigStore> store, INodeLog& log, std::optional<TrustFile> file,
                         std::shared_ptr<const OperatorSet> current)
    : store_(std::move(store)), log_(log), file_(std::move(file)), current_(std::move(current)) {}

std::shared_ptr<TrustAnchor> TrustAnchor::Load(const fs::path& directory, INodeLog& log) {
  const fs::path path = directory / TrustFile::FileName;
  std::optional<TrustFile> file;
  std::shared_ptr<const OperatorSet> current;

  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  // A missing file leaves the error code clear and gives an anchor without a trust root. Only a
  // failed look throws, so that a file that could not be examined is not taken for a missing one.
  if (ec) ThrowSystemError(boost::system::error_code(ec), "look for " + path.string());
  if (exists) {
    TrustFile loaded = ConfigStore::ReadJson<TrustFile>(path);
    std::optional<OperatorSet> verified = OperatorTrust::VerifyChain(loaded.Genesis, ToStatements(loaded.Chain));
    // A stored chain that does not verify fails the load; it is not treated as an absent file,
    // which would drop the pinned genesis.
    if (!verified) throw InvalidDataException(path.string() + std::string(kDoesNotVerify));
    file = std::move(loaded);
    current = std::make_shared<const OperatorSet>(std::move(*verified));
  }

  // Absolute first: the store refuses an empty path, which here means the
  // working directory.
  ConfigStore store(fs::absolute(directory));
  return std::shared_ptr<TrustAnchor>(new TrustAnchor(std::move(store), log, std::move(file), std::move(current)));
}

const std::shared_ptr<TrustAnchor>& TrustAnchor::Empty() {
  // One instance serves all callers. It has no file, so ApplyChain on it returns 0 and changes
  // nothing.
  static const std::shared_ptr<TrustAnchor> empty(
      new TrustAnchor(std::nullopt, NullNodeLog::Instance(), std::nullopt, nullptr));
  return empty;
}

// Zero stands for no set at all.
std::int32_t TrustAnchor::CurrentVersionLocked() const noexcept { return current_ ? current_->Version : 0; }

bool TrustAnchor::SaveLocked(const TrustFile& file) {
  // Without a store there is nothing to write, which counts as saved, so no retry is left pending.
  if (!store_) return true;
  try {
    const ConfigStore::WriteOutcome outcome = store_->Write(TrustFile::FileName, file.ToJson());
    // A file that was written but not synced still counts as saved; the failure is only logged.
    if (outcome.SyncFailure) log_.Warn(kSavedNotSynced, {{std::string(kErrField), *outcome.SyncFailure}});
    return true;
  } catch (const NodeException& e) {
    // Any other failure leaves the anchor as it was.
    if (!IsSaveFailure(e)) throw;
    log_.Warn(kCouldNotSave, {{std::string(kErrField), e.what()}});
    return false;
  }
}

std::int32_t TrustAnchor::ApplyChain(std::span<const SignedStatementDto> chain) {
  const std::lock_guard lock(mutex_);
  // Without a file there is no genesis to verify an offer against, so the panel cannot establish
  // the first trust itself.
  if (!file_) return CurrentVersionLocked();
  // A set in force but not on disk would be forgotten at the next start,
  // and the panel offers the same version again, which changes nothing: so
  // every offer tries the save again until it holds.
  if (unsaved_ && SaveLocked(*file_)) unsaved_ = false;
  // This test comes after the retry, so an empty offer still gets a pending save written.
  if (chain.empty()) return CurrentVersionLocked();

  std::optional<OperatorSet> verified = OperatorTrust::VerifyChain(file_->Genesis, ToStatements(chain));
  if (!verified) {
    log_.Warn(kPanelSetDoesNotVerify);
    return CurrentVersionLocked();
  }
  // An offer of the same or an older version is ignored without a warning: at version 3, offers of
  // 2 and 3 both return 3.
  if (verified->Version <= CurrentVersionLocked()) return CurrentVersionLocked();
  // A higher version is not enough, since a chain can verify from the same genesis and yet branch
  // off before the pinned end.
  if (!Extends(chain, file_->Chain)) {
    log_.Warn(kPanelSetForks);
    return CurrentVersionLocked();
  }

  TrustFile updated = *file_;
  updated.Chain.assign(chain.begin(), chain.end());
  // The save works on a copy and comes before the members are replaced. If it throws, file, set
  // and flag stay as they were; if it returns false, the new set still takes effect and is marked
  // for another try.
  unsaved_ = !SaveLocked(updated);
  file_ = std::move(updated);
  current_ = std::make_shared<const OperatorSet>(std::move(*verified));
  log_.Log(NodeLogLevel::Info, kSetUpdated, {{std::string(kVersionField), current_->Version}});
  return current_->Version;
}

std::vector<std::string> TrustAnchor::OwnerKeys() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> owners;
  if (!file_ || !current_) return owners;
  for (const auto& controller : file_->Controllers) {
    // A controller named in the file counts as an owner only while the current set holds its key,
    // so one that a later statement removes drops out at once.
    if (HasKey(*current_, controller)) owners.push_back(controller);
  }
  return owners;
}

bool TrustAnchor::IsOperatorKey(std::string_view credentialId) const {
  const std::lock_guard lock(mutex_);
  return current_ && HasKey(*current_, credentialId);
}

bool TrustAnchor::HasKeys() const {
  const std::lock_guard lock(mutex_);
  return current_ && !current_->Servers.empty();
}

bool TrustAnchor::Verify(std::string_view context, std::span<const std::uint8_t> payload,
                         std::span<const std::uint8_t> signature) const {
  std::shared_ptr<const OperatorSet> set;
  {
    const std::lock_guard lock(mutex_);
    // Only the pointer is copied under the lock. The signature checks run outside it and do not
    // hold up other callers, and the copy keeps the set alive if ApplyChain replaces it meanwhile.
    set = current_;
  }
  if (!set) return false;
  return std::any_of(set->Servers.begin(), set->Servers.end(), [&](const std::vector<std::uint8_t>& server) {
    return ServerSignature::Verify(server, context, payload, signature);
  });
}

bool TrustAnchor::HasTrustRoot() const {
  const std::lock_guard lock(mutex_);
  return file_.has_value();
}

std::optional<TrustFile> TrustAnchor::File() const {
  const std::lock_guard lock(mutex_);
  // The caller gets a copy, which later updates do not touch.
  return file_;
}

std::shared_ptr<const OperatorSet> TrustAnchor::Current() const {
  const std::lock_guard lock(mutex_);
  return current_;
}

std::int32_t TrustAnchor::CurrentVersion() const {
  const std::lock_guard lock(mutex_);
  return CurrentVersionLocked();
}

}  // namespace dravin
