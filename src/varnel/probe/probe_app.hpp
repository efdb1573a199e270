#pragma once
// The probe's application: the link to the panel with the probe's hello and
// heartbeat contents, the "probe_agents" state handler and the panel's
// notifications on one side, one agent connection per entry of the agent
// list on the other, and the main loop that reconciles the running
// connections with the list whenever the list changes.
//
//   ProbeApp app(file, identity, stateDir, TimeProvider::System(), log, restart, pool.Executor());
//   co_await ServiceShell::RunAsync([&app](StopToken stop) { return app.RunAsync(stop); }, log, ...);
//   app.Dispose();
//
// Everything the link and the connections touch lives in one shared core.
// The link's task and every connection hold it, so a task left running
// after its stop limit (10 s per connection, 5 s for the link) keeps what it
// uses alive; releasing the application never frees memory under it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "dravin/core/node_log.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/core/time_provider.hpp"
#include "dravin/hosting/loaded_node_identity.hpp"
#include "dravin/hosting/restart_schedule.hpp"
#include "dravin/hosting/trust_anchor.hpp"
#include "dravin/link/dravin_link.hpp"
#include "dravin/rpc/framework_records.hpp"
#include "varnel/measurement/host/update_bridge.hpp"
#include "varnel/probe/agent_connection_factory.hpp"
#include "varnel/probe/agent_directory.hpp"
#include "varnel/probe/connection_env.hpp"
#include "varnel/probe/probe_file.hpp"
#include "varnel/protocol/line_task_records.hpp"
#include "varnel/protocol/node_status_records.hpp"

namespace varnel {

class ProbeApp {
 public:
  inline static constexpr std::string_view kAgentsStateType = "probe_agents";
  inline static constexpr std::string_view kCapability = "varnel.v1";
  inline static constexpr std::string_view kProbeRole = "probe";
  inline static constexpr std::string_view kNoAgentsYet = "no agents known yet, waiting for the panel to send the list";
  inline static constexpr std::string_view kInvalidSchedule = "ignoring an invalid restart schedule from the panel";
  inline static constexpr std::string_view kDuplicateAgent = "the agent list names an agent twice; keeping the first";
  inline static constexpr std::string_view kConnectionFailed = "agent connection ended with a failure";
  inline static constexpr std::string_view kAgentField = "agent";
  inline static constexpr std::string_view kErrField = "err";

  static constexpr std::chrono::seconds kConnectionStopLimit{10};
  static constexpr std::chrono::seconds kLinkStopLimit{5};

  // Builds the application; `stateDirectory` is the directory of
  // probe.json, where agents.json and the update files live. The link and
  // the connections run on `executor`; the waits for stopped connections
  // use `time`, the wait for the link the system clock. The log and the
  // time source must outlive the executor's work. Fails with the trust
  // anchor's errors (trust.json), with InvalidDataException when the
  // certificate has no ECDSA key, and with ArgumentException when the
  // panel address is not an absolute address with a host.
  //
  // `factory` makes the agent connections; `connector` opens the panel's
  // WebSocket (the system trust store by default).
  ProbeApp(ProbeFile file, std::shared_ptr<dravin::LoadedNodeIdentity> identity,
           const std::filesystem::path& stateDirectory, dravin::TimeProvider& time, dravin::INodeLog& log,
           std::shared_ptr<dravin::RestartController> restart, boost::asio::any_io_executor executor,
           AgentConnectionFactory factory = DefaultAgentConnectionFactory(),
           dravin::DravinLink::WebSocketConnector connector = {});
  ~ProbeApp();
  ProbeApp(const ProbeApp&) = delete;
  ProbeApp& operator=(const ProbeApp&) = delete;

  // The main loop: starts the link, reconciles with the agent list after
  // every change until `stop` fires, then stops every connection one after
  // the other and gives the link at most 5 s. A failure of the loop is
  // raised after that shutdown. Called once.
  boost::asio::awaitable<void> RunAsync(dravin::StopToken stop);

  // Stops the running connections that are not in `desired` or whose agent
  // changed (one at a time, each given 10 s, outside the table lock), then,
  // unless `stop` has fired, starts the missing ones. An entry whose path
  // key an earlier entry already has is left out with a warning. Only the
  // main loop calls it.
  boost::asio::awaitable<void> ReconcileAsync(std::vector<KnownAgent> desired, dravin::StopToken stop);

  // Releases the TLS identity handed to the connections (the loaded
  // identity releases it again; both are safe to repeat). Call after
  // RunAsync; the destructor does it too, and also asks the connections
  // still running (of a run that did not reach its end) to stop.
  void Dispose() noexcept;

  const ConnectionEnv& Env() const noexcept;
  AgentDirectory& Directory() noexcept;
  dravin::DravinLink& Link() noexcept;
  const dravin::TrustAnchor& Trust() const noexcept;
  // The path keys of the running connections, in key order.
  std::vector<std::string> RunningKeys() const;
  // The connection running under `pathKey`, or null.
  std::shared_ptr<IAgentConnection> RunningConnection(const std::string& pathKey) const;

  // The panel's side, as the link's dispatch calls it.
  dravin::StateSyncResult OnProbeAgents(std::int64_t version, const ProbeAgentList& list);
  void OnUpdateOffer(const UpdateOfferParams& params);
  void OnUpdateApply();
  void OnSchedule(const ScheduleParams& params);
  // The providers of the link; both read VARNEL_NETWORK_SCOPE and HOST_PROC
  // again on every call.
  boost::json::value BuildHelloMeta() const;
  boost::json::value BuildHeartbeatExtra() const;

 private:
  struct Core;
  struct Running;

  std::shared_ptr<Core> core_;
};

}  // namespace varnel
