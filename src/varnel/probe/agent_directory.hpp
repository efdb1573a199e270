#pragma once
// The probe's current list of agents, one entry per agent and IP version.
// The panel pushes the list with the operator-set chain; the chain goes to
// the trust anchor first, then the list replaces the current one when its
// version is newer, or the same with a different list. An accepted list is
// cached in agents.json, so that the next start reconnects before the panel
// answers, and announced through Changed.
//
// Only the replacement of list and version happens under the directory's
// lock. The trust anchor is called before it is taken (the anchor writes
// trust.json under its own lock, and its other callers must never wait for
// ours); the file write, the log line and Changed come after it is released.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "dravin/core/node_log.hpp"
#include "dravin/hosting/config_store.hpp"
#include "dravin/hosting/trust_anchor.hpp"
#include "varnel/probe/agents_cache.hpp"
#include "varnel/protocol/line_task_records.hpp"

namespace varnel {

class AgentDirectory {
 public:
  inline static constexpr std::string_view kUnreadable = "agents.json is unreadable, waiting for the panel";
  inline static constexpr std::string_view kCouldNotSave = "could not save agents.json";
  inline static constexpr std::string_view kListUpdated = "agent list updated";
  inline static constexpr std::string_view kErrField = "err";
  inline static constexpr std::string_view kVersionField = "version";
  inline static constexpr std::string_view kAgentsField = "agents";

  // Raised after every accepted list, on the thread that called Update.
  class ChangedEvent {
   public:
    // Handlers stay for the life of the directory and run on the updating
    // thread, so they should only wake whoever does the work.
    void Subscribe(std::function<void()> handler);

   private:
    friend class AgentDirectory;
    void Raise() const;

    mutable std::mutex mutex_;
    std::vector<std::function<void()>> handlers_;
  };

  // `store` writes agents.json; the cached list is read from
  // `stateDirectory` / "agents.json" now. A missing file gives an empty list
  // at version 0; a file that cannot be read or is malformed the same after
  // the warning kUnreadable. Without a trust anchor, TrustAnchor::Empty().
  // The log must outlive the directory.
  AgentDirectory(dravin::ConfigStore store, const std::filesystem::path& stateDirectory, dravin::INodeLog& log,
                 std::shared_ptr<dravin::TrustAnchor> trust = nullptr);

  AgentDirectory(const AgentDirectory&) = delete;
  AgentDirectory& operator=(const AgentDirectory&) = delete;

  // A copy of the current list.
  std::vector<KnownAgent> Snapshot() const;
  // The version of the current list (the document's, not the state sync's).
  std::int64_t Version() const;

  // Takes a list from the panel. Called from one task at a time (the server
  // link's dispatch): two calls at once could leave agents.json behind the
  // list in memory.
  void Update(const ProbeAgentList& list);

  // Agent id, IP version, host, TCP port and public key all equal, texts
  // compared exactly.
  static bool SameAgent(const KnownAgent& a, const KnownAgent& b) noexcept;
  // The same length and SameAgent at every position.
  static bool SameList(std::span<const KnownAgent> a, std::span<const KnownAgent> b) noexcept;

  ChangedEvent Changed;

 private:
  void Load(const std::filesystem::path& path);

  const dravin::ConfigStore store_;
  dravin::INodeLog& log_;
  const std::shared_ptr<dravin::TrustAnchor> trust_;

  mutable std::mutex mutex_;
  std::vector<KnownAgent> agents_;
  std::int64_t version_ = 0;
};

}  // namespace varnel
