#pragma once
// What the probe application hands to every agent connection: the TLS key
// identity, the probe's node id, its limits, the agent directory, the
// probe's one measurement clock, the time source, the log and the bulk
// senders' shared line. Built once and never changed.
//
// Only the probe id and the limits are held by value, and the load budget
// and the bulk line are shared by every copy; the rest are owned elsewhere
// (the identity by the loaded identity directory, the directory and the
// clock by the application, the time source and the log by the process)
// and must outlive every connection and every task a connection leaves
// behind.

#include <memory>
#include <string>

#include "dravin/core/node_log.hpp"
#include "dravin/core/time_provider.hpp"
#include "dravin/identity/node_identity.hpp"
#include "varnel/measurement/model/mono_clock.hpp"
#include "varnel/measurement/tcp/tcp_bulk_pacer.hpp"
#include "varnel/probe/load_budget.hpp"
#include "varnel/probe/probe_file.hpp"

namespace varnel {

class AgentDirectory;

struct ConnectionEnv {
  // The key of the probe's TLS certificate: its identity towards agents.
  dravin::NodeIdentity& Identity;
  const std::string ProbeId;
  const ProbeLimits Limits;
  // Held, not used by the connections.
  AgentDirectory& Directory;
  const MonoClock& Clock;
  dravin::TimeProvider& Time;
  dravin::INodeLog& Log;
  // The one line that every bulk sender of the probe shares, at
  // Limits.MaxTestMbps, whichever session its block belongs to; null only
  // where no bulk block runs.
  std::shared_ptr<TcpBulkPacer> BulkPacer;
  // The limits as totals over every session of every connection: made once
  // with the environment, so that all the connections it is handed to share
  // it. Never null.
  const std::shared_ptr<LoadBudget> Budget = std::make_shared<LoadBudget>(Limits);

  // The probe id and the limits by value, the others by identity. The
  // budget is state, not configuration, and is left out.
  friend bool operator==(const ConnectionEnv& a, const ConnectionEnv& b) noexcept {
    return &a.Identity == &b.Identity && a.ProbeId == b.ProbeId && a.Limits == b.Limits &&
           &a.Directory == &b.Directory && &a.Clock == &b.Clock && &a.Time == &b.Time && &a.Log == &b.Log &&
           a.BulkPacer == b.BulkPacer;
  }

  // "ConnectionEnv { Identity = NodeIdentity, ProbeId = prb-1, Limits =
  // ProbeLimits { ... }, Directory = AgentDirectory, ... }": the objects
  // held by identity show their type.
  std::string ToString() const;
};

}  // namespace varnel
