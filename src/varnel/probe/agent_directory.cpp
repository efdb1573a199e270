/*
 * Flattens the panel's endpoints into one entry per IP family and holds them, with their version,
 * under one mutex. Construction seeds that state from the cache file; afterwards Update replaces
 * it, and readers receive copies. Update keeps its own expanded copy for the file, so saving needs
 * no second look at the shared list. A NodeException while reading or writing the cache ends as a
 * warning.
 */
#include "varnel/probe/agent_directory.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "dravin/core/errors.hpp"
#include "varnel/probe/probe_config_context.hpp"

namespace varnel {

namespace fs = std::filesystem;

namespace {

// Empty, or white space only in the Unicode sense (a no-break space counts).
bool IsBlank(const std::optional<std::string>& text) {
  if (!text) return true;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  const auto length = static_cast<std::int32_t>(text->size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT advances i and gives a negative c for malformed UTF-8, so a host with broken bytes
    // counts as text and is kept.
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// An endpoint with both hosts gives two entries, IPv4 first, sharing id, port and key; one with
// neither gives none. An absent list gives the same empty result as an empty one.
std::vector<KnownAgent> Expand(const std::optional<std::vector<AgentEndpoint>>& endpoints) {
  std::vector<KnownAgent> agents;
  if (!endpoints) return agents;
  for (const AgentEndpoint& endpoint : *endpoints) {
    KnownAgent agent;
    agent.AgentId = endpoint.AgentId.Value();
    agent.TcpPort = endpoint.TcpPort;
    agent.PublicKey = endpoint.PublicKey.value_or(std::string());
    if (!IsBlank(endpoint.Host)) {
      agent.IpVersion = std::string(kIpv4);
      agent.Host = *endpoint.Host;
      // Copied, not moved, because the IPv6 entry below reuses the id, port and key.
      agents.push_back(agent);
    }
    if (!IsBlank(endpoint.Ipv6Host)) {
      agent.IpVersion = std::string(kIpv6);
      agent.Host = *endpoint.Ipv6Host;
      agents.push_back(std::move(agent));
    }
  }
  return agents;
}

}  // namespace

void AgentDirectory::ChangedEvent::Subscribe(std::function<void()> handler) {
  const std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void AgentDirectory::ChangedEvent::Raise() const {
  std::vector<std::function<void()>> handlers;
  {
    const std::lock_guard lock(mutex_);
    // The handlers run from a copy, so one may call Subscribe without deadlocking; a handler added
    // that way first runs at the next Raise.
    handlers = handlers_;
  }
  for (const auto& handler : handlers) handler();
}

AgentDirectory::AgentDirectory(dravin::ConfigStore store, const fs::path& stateDirectory, dravin::INodeLog& log,
                               std::shared_ptr<dravin::TrustAnchor> trust)
    : store_(std::move(store)), log_(log), trust_(trust ? std::move(trust) : dravin::TrustAnchor::Empty()) {
  Load(stateDirectory / AgentsCache::FileName);
}

void AgentDirectory::Load(const fs::path& path) {
  try {
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    // exists returns false on an error too, so without this check a failed lookup would silently
    // pass for a missing file.
    if (ec) dravin::ThrowSystemError(boost::system::error_code(ec), "look for " + path.string());
    if (!exists) return;
    AgentsCache cache = dravin::ConfigStore::ReadJson<AgentsCache>(path);
    // Nothing else can see the directory yet; the lock only keeps the rule.
    const std::lock_guard lock(mutex_);
    // Reached only after the whole file was parsed, so a failed read leaves the empty list at
    // version 0.
    agents_ = std::move(cache.Agents);
    version_ = cache.Version;
  } catch (const dravin::NodeException& e) {
    // A cache is only a head start: whatever keeps it from being read,
    // the panel's list replaces it.
    log_.Warn(kUnreadable, {{std::string(kErrField), e.what()}});
  }
}

std::vector<KnownAgent> AgentDirectory::Snapshot() const {
  const std::lock_guard lock(mutex_);
  return agents_;
}

std::int64_t AgentDirectory::Version() const {
  const std::lock_guard lock(mutex_);
  return version_;
}

void AgentDirectory::Update(const ProbeAgentList& list) {
  // The chain counts even when the list itself is then ignored; a chain
  // that does not verify is the anchor's to report.
  const std::span<const dravin::SignedStatementDto> chain =
      list.TrustChain ? std::span<const dravin::SignedStatementDto>(*list.TrustChain)
                      : std::span<const dravin::SignedStatementDto>();
  trust_->ApplyChain(chain);

  std::vector<KnownAgent> expanded = Expand(list.Agents);
  {
    const std::lock_guard lock(mutex_);
    // With version 7 in force, a list at 6 is dropped, 7 with equal entries is dropped, 7 with one
    // changed port is taken, and 8 is taken even if its entries are equal.
    if (list.Version < version_ || (list.Version == version_ && SameList(expanded, agents_))) return;
    version_ = list.Version;
    agents_ = expanded;
  }
  AgentsCache cache;
  cache.Version = list.Version;
  cache.Agents = std::move(expanded);

  try {
    const std::string text = ProbeConfigContext::Write(cache);
    store_.Write(AgentsCache::FileName, text);
  } catch (const dravin::NodeException& e) {
    // The list is already in force; whatever kept it off the disk, the
    // connections must still follow it.
    log_.Warn(kCouldNotSave, {{std::string(kErrField), e.what()}});
  }
  log_.Log(dravin::NodeLogLevel::Info, kListUpdated,
           {{std::string(kVersionField), cache.Version},
            {std::string(kAgentsField), static_cast<std::int64_t>(cache.Agents.size())}});
  // Reached even when saving failed; the lock is free by now, so a handler can call Snapshot and
  // see the new list.
  Changed.Raise();
}

bool AgentDirectory::SameAgent(const KnownAgent& a, const KnownAgent& b) noexcept {
  return a.AgentId == b.AgentId && a.IpVersion == b.IpVersion && a.Host == b.Host && a.TcpPort == b.TcpPort &&
         a.PublicKey == b.PublicKey;
}

// Order counts: the same entries in another order make a different list, which Update then accepts
// at an unchanged version.
bool AgentDirectory::SameList(std::span<const KnownAgent> a, std::span<const KnownAgent> b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!SameAgent(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace varnel
