#include "varnel/probe/probe_app.hpp"

#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "dravin/core/async_semaphore.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/node_binary.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/hosting/config_store.hpp"
#include "dravin/link/outbox.hpp"
#include "dravin/link/state_handler.hpp"
#include "dravin/rpc/rpc_router.hpp"
#include "varnel/measurement/host/build_info.hpp"
#include "varnel/measurement/host/host_facts.hpp"
#include "varnel/measurement/model/mono_clock.hpp"
#include "varnel/protocol/varnel_json_context.hpp"
#include "varnel/protocol/varnel_methods.hpp"

namespace varnel {

namespace {

// An unset variable gives no value, while one set to nothing gives an empty string. The name is
// copied because getenv needs a terminated string, which a view does not promise.
std::optional<std::string> EnvironmentValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The result borrows the characters of `text`, so the optional passed in must outlive every use of
// the view.
std::optional<std::string_view> View(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The probe has no listener, so whether it listens stays unknown.
Ipv6Diagnostic DiagnoseNow() {
  const std::optional<std::string> scope = EnvironmentValue(kNetworkScopeVariable);
  const std::optional<std::string> hostProc = EnvironmentValue(kHostProcVariable);
  return HostFacts::DiagnoseIpv6(std::nullopt, View(scope), View(hostProc));
}

}  // namespace

struct ProbeApp::Running {
  std::shared_ptr<IAgentConnection> Connection;
  // Its own stop signal, not linked to the application's: the main loop
  // stops connections one at a time, not all at once with the link.
  dravin::StoppableTask<void> Task;

  // The callable captures the connection and not `running`: the entry owns the task, so a task
  // holding the entry would keep both alive in a circle.
  static std::shared_ptr<Running> Start(const boost::asio::any_io_executor& executor,
                                        std::shared_ptr<IAgentConnection> connection) {
    auto running = std::make_shared<Running>();
    running->Connection = connection;
    running->Task = dravin::StoppableTask<void>::Start(
        executor, [connection](dravin::StopToken stop) { return connection->RunAsync(stop); });
    return running;
  }
};

// Member order matters, because destruction runs in reverse: the connection table and the link go
// first, then the bridge and the environment, and only then the clock, directory, trust anchor and
// identity they were built from.
struct ProbeApp::Core {
  Core(dravin::TimeProvider& time, dravin::INodeLog& log, boost::asio::any_io_executor executor)
      : Log(log), Time(time), Executor(std::move(executor)), Clock(time) {}

  dravin::INodeLog& Log;
  dravin::TimeProvider& Time;
  boost::asio::any_io_executor Executor;
  std::shared_ptr<dravin::LoadedNodeIdentity> Identity;
  std::shared_ptr<dravin::RestartController> Restart;
  std::shared_ptr<dravin::TrustAnchor> Trust;
  std::unique_ptr<AgentDirectory> Directory;
  MonoClock Clock;
  std::unique_ptr<ConnectionEnv> Env;
  std::unique_ptr<UpdateBridge> Bridge;
  // Counts changes rather than flagging them, so an update that arrives during a reconcile is not
  // lost. Two updates in that time leave two permits and cause two more passes, the second of
  // which finds nothing to do if the list stayed the same.
  dravin::AsyncSemaphore Wake{0, dravin::AsyncSemaphore::NoPracticalMaximum};
  AgentConnectionFactory Factory;
  std::unique_ptr<dravin::DravinLink> Link;

  // Changed only by the reconcile, which only the main loop runs.
  mutable std::mutex Mutex;
  std::map<std::string, std::shared_ptr<Running>> Connections;

  // The applied version means that the directory took the list, not that connections have followed
  // it; the main loop does that later on its own task. If the update throws, no version is
  // reported.
  dravin::StateSyncResult OnProbeAgents(std::int64_t version, const ProbeAgentList& list) {
    Directory->Update(list);
    dravin::StateSyncResult result;
    result.AppliedVersion = version;
    return result;
  }

  // Without a restart controller the notification is dropped silently. A missing time is passed on
  // as no value, and only a schedule the controller rejects is warned about.
  void OnSchedule(const ScheduleParams& params) {
    if (!Restart) return;
    if (!Restart->TrySetPanelSchedule(View(params.RestartAt))) Log.Warn(kInvalidSchedule);
  }

  boost::json::value BuildHelloMeta() const {
    ProbeHelloMeta meta;
    TextList owners;
    for (std::string& owner : Trust->OwnerKeys()) owners.emplace_back(std::move(owner));
    meta.Owners = std::move(owners);
    meta.Platform = HostFacts::DescribePlatform();
    meta.Ipv6 = DiagnoseNow();
    return VarnelJsonContext::ToValue(meta);
  }

  boost::json::value BuildHeartbeatExtra() const {
    ProbeHeartbeatExtra extra;
    extra.Update = Bridge->ReadStatus();
    extra.Ipv6 = DiagnoseNow();
    return VarnelJsonContext::ToValue(extra);
  }

  // Fires the connection's stop and gives it the limit; one left running
  // keeps what it holds and finishes on its own.
  boost::asio::awaitable<void> StopAsync(std::string key, std::shared_ptr<Running> running) {
    // The key and the entry are taken by value, so they live in the coroutine's frame for the
    // whole wait.
    const bool ended = co_await running->Task.StopAsync(kConnectionStopLimit, Time);
    // After a timeout the task has no outcome yet, so its error is not asked for.
    if (!ended) co_return;
    // A connection ends only by its stop; any other failure would otherwise
    // vanish with it, so it is told and the connection counts as ended.
    const std::exception_ptr failure = running->Task.Handle().Error();
    if (failure && !dravin::IsCancellation(failure)) {
      Log.Warn(kConnectionFailed, {{std::string(kAgentField), key}, {std::string(kErrField), dravin::FailureText(failure)}});
    }
  }
};

ProbeApp::ProbeApp(ProbeFile file, std::shared_ptr<dravin::LoadedNodeIdentity> identity,
                   const std::filesystem::path& stateDirectory, dravin::TimeProvider& time, dravin::INodeLog& log,
                   std::shared_ptr<dravin::RestartController> restart, boost::asio::any_io_executor executor,
                   AgentConnectionFactory factory, dravin::DravinLink::WebSocketConnector connector)
    : core_(std::make_shared<Core>(time, log, std::move(executor))) {
  if (!identity) throw dravin::ArgumentException("the probe application needs the loaded identity");
  Core* core = core_.get();
  core->Identity = std::move(identity);
  core->Restart = std::move(restart);
  core->Factory = factory ? std::move(factory) : DefaultAgentConnectionFactory();

  const std::string identityDir = file.Dravin.IdentityDir.value_or(std::string(ProbeDravinSection::DefaultIdentityDir));
  core->Trust = dravin::TrustAnchor::Load(identityDir, log);

  const std::filesystem::path stateDir = std::filesystem::absolute(stateDirectory).lexically_normal();
  core->Directory = std::make_unique<AgentDirectory>(dravin::ConfigStore(stateDir), stateDir, log, core->Trust);

  dravin::NodeIdentity& tlsIdentity = core->Identity->TlsIdentity();
  const dravin::NodeId nodeId = core->Identity->NodeId();
  // One line for every bulk block of every agent session: together they keep to the ceiling.
  core->Env = std::make_unique<ConnectionEnv>(ConnectionEnv{tlsIdentity, nodeId.Value(), file.Limits, *core->Directory,
                                                            core->Clock, time, log,
                                                            std::make_shared<TcpBulkPacer>(file.Limits.MaxTestMbps)});

  // Handlers of Changed run on the updating thread: waking is all they do.
  core->Directory->Changed.Subscribe([core] { core->Wake.Release(); });

  core->Bridge = std::make_unique<UpdateBridge>(stateDir, UpdateBridge::WriterOf(dravin::ConfigStore(stateDir)), log);

  // Usually ready before the first authentication asks for it.
  dravin::NodeBinary::ComputeSha256Async(core->Executor);

  // The providers and routes below reach the core through a plain pointer:
  // they run only on the link's tasks, and the link's run holds the core.
  dravin::DravinLinkOptions options;
  options.Server = file.Dravin.Server.value_or(std::string());
  options.Identity = &core->Identity->Key();
  options.NodeId = nodeId;
  options.NodeVersion = std::string(BuildInfo::Version);
  options.Capabilities = {std::string(kCapability)};
  options.HelloMeta = [core]() -> std::optional<boost::json::value> { return core->BuildHelloMeta(); };
  options.HeartbeatExtra = [core]() -> std::optional<boost::json::value> { return core->BuildHeartbeatExtra(); };
  options.Attestation = [core] { return core->Bridge->ReadAttestation(); };
  options.ServerVerifier = core->Trust;

  auto agentsHandler = std::make_shared<dravin::StateHandler<ProbeAgentList>>(
      std::string(kAgentsStateType), VarnelJsonContext::ProbeAgentList,
      [core](std::int64_t version, ProbeAgentList list,
             dravin::StopToken) -> boost::asio::awaitable<dravin::StateSyncResult> {
        co_return core->OnProbeAgents(version, list);
      });

  auto router = std::make_shared<dravin::DravinLink::Router>(dravin::RpcSide::Node, VarnelMethods::Table(),
                                                             std::string(kProbeRole));
  router->OnNotify(VarnelMethods::UpdateOffer, VarnelJsonContext::UpdateOfferParams,
                   [core](dravin::LinkContext&, UpdateOfferParams params,
                          dravin::StopToken) -> boost::asio::awaitable<void> {
                     core->Bridge->StoreOffer(params);
                     co_return;
                   });
  // The apply request carries the offer's shape; nothing of it is read.
  router->OnNotify(VarnelMethods::UpdateApply, VarnelJsonContext::UpdateOfferParams,
                   [core](dravin::LinkContext&, UpdateOfferParams, dravin::StopToken) -> boost::asio::awaitable<void> {
                     core->Bridge->RequestApply();
                     co_return;
                   });
  router->OnNotify(VarnelMethods::Schedule, VarnelJsonContext::ScheduleParams,
                   [core](dravin::LinkContext&, ScheduleParams params,
                          dravin::StopToken) -> boost::asio::awaitable<void> {
                     core->OnSchedule(params);
                     co_return;
                   });

  // The probe queues nothing towards the panel; the link pumps it all the same.
  auto outbox = std::make_shared<dravin::Outbox>(dravin::Outbox::ServerLinkMaxBytes, dravin::Outbox::UnlimitedEntries);

  std::vector<std::shared_ptr<dravin::IStateHandler>> handlers{agentsHandler};
  core->Link = std::make_unique<dravin::DravinLink>(std::move(options), std::move(router), std::move(handlers),
                                                    std::move(outbox), time, log, std::move(connector));
}

ProbeApp::~ProbeApp() {
  Dispose();
  // The run leaves the table empty. Connections still in it (an
  // application never run to its end) hold the core through their
  // environment, so the table must let them go: their stop is requested and
  // they end on their own.
  std::map<std::string, std::shared_ptr<Running>> left;
  {
    // The entries are swapped out under the lock but destroyed after it is released, so no
    // connection is stopped or freed while the mutex is held.
    const std::lock_guard lock(core_->Mutex);
    left.swap(core_->Connections);
  }
}

// Stops neither the link nor any connection; it only releases the TLS identity in the environment.
void ProbeApp::Dispose() noexcept {
  if (core_ && core_->Env) core_->Env->Identity.Dispose();
}

boost::asio::awaitable<void> ProbeApp::RunAsync(dravin::StopToken stop) {
  // Keeps the core alive for the length of the run. The application object must outlive the run as
  // well, because ReconcileAsync is called on it.
  std::shared_ptr<Core> core = core_;
  if (core->Directory->Snapshot().empty()) core->Log.Log(dravin::NodeLogLevel::Info, kNoAgentsYet);

  // The captured share of the core is what makes the plain pointers in the link's handlers valid,
  // even when the link outlasts its stop limit.
  dravin::TaskHandle<void> link =
      dravin::Spawn(core->Executor, [core, stop]() -> boost::asio::awaitable<void> { co_await core->Link->RunAsync(stop); });

  std::exception_ptr failure;
  try {
    while (!stop.StopRequested()) {
      // The snapshot comes before the wait, so agents already known are connected without waiting
      // for the panel. If the list grows from A to A and B during the reconcile, the wait returns
      // at once and the next pass starts B.
      std::vector<KnownAgent> desired = core->Directory->Snapshot();
      co_await ReconcileAsync(std::move(desired), stop);
      co_await core->Wake.WaitAsync(stop);
    }
  } catch (const dravin::OperationCanceledException&) {
    // The stop: the normal end of the loop.
  } catch (...) {
    // Kept for later because a catch block cannot co_await, and the shutdown below has to run
    // first.
    failure = std::current_exception();
  }

  std::vector<KnownAgent> none;
  // With nothing wanted, every entry is stopped and none is started.
  co_await ReconcileAsync(std::move(none), dravin::StopToken());
  // The limits add up: three connections that all use their full 10 s, then the link with 5 s,
  // make a shutdown of 35 s.
  co_await link.WaitForAsync(kLinkStopLimit, dravin::TimeProvider::System());
  if (failure) std::rethrow_exception(failure);
}

// Works in three steps: index the wanted agents, stop what no longer fits, start what is missing.
// With A and B running and a list of a changed B and a new C, it stops A and B, then starts B and
// C. A changed agent is thus a stop and a start in the same pass.
boost::asio::awaitable<void> ProbeApp::ReconcileAsync(std::vector<KnownAgent> desired, dravin::StopToken stop) {
  std::shared_ptr<Core> core = core_;

  std::map<std::string, KnownAgent> wanted;
  std::vector<std::string> order;
  for (KnownAgent& agent : desired) {
    std::string key = agent.PathKey();
    if (wanted.contains(key)) {
      core->Log.Warn(kDuplicateAgent, {{std::string(kAgentField), key}});
      continue;
    }
    // The map sorts by key, so this list keeps the panel's order for the starts. The key is copied
    // here before the next line moves it away.
    order.push_back(key);
    wanted.emplace(std::move(key), std::move(agent));
  }

  std::vector<std::pair<std::string, std::shared_ptr<Running>>> stopping;
  {
    // No co_await may happen under this lock, since a coroutine can resume on another thread and a
    // mutex must be unlocked by the thread that locked it.
    const std::lock_guard lock(core->Mutex);
    for (auto it = core->Connections.begin(); it != core->Connections.end();) {
      const auto desiredAgent = wanted.find(it->first);
      if (desiredAgent != wanted.end() &&
          AgentDirectory::SameAgent(desiredAgent->second, it->second->Connection->Agent())) {
        ++it;
        continue;
      }
      // The entry is copied before the erase, which would otherwise drop the table's reference too
      // early. From then on RunningKeys no longer lists the connection, though its tear-down is
      // still to come.
      stopping.emplace_back(it->first, it->second);
      it = core->Connections.erase(it);
    }
  }

  // Outside the lock and one after the other: a tear-down may take its
  // whole limit, and nothing else waits for the table meanwhile.
  for (auto& [key, running] : stopping) co_await core->StopAsync(key, running);
  // Lets go of the old connections before replacements under the same keys are made.
  stopping.clear();

  // Checked only now because the tear-downs may have taken long; a stop that fired meanwhile must
  // not be followed by new connections.
  if (stop.StopRequested()) co_return;
  // Points at the environment but shares ownership of the core, so a connection holding it keeps
  // the whole core alive. The table in turn holds the connection, and that circle is broken only
  // by removing the entry.
  const std::shared_ptr<const ConnectionEnv> env(core, core->Env.get());
  const std::lock_guard lock(core->Mutex);
  for (const std::string& key : order) {
    // Presence in the table is the whole test; the state of the entry's task is not looked at.
    if (core->Connections.contains(key)) continue;
    // If the factory throws, the connections started before it stay in the table, and the main
    // loop's shutdown stops them.
    core->Connections.emplace(key, Running::Start(core->Executor, core->Factory(env, wanted.at(key))));
  }
}

const ConnectionEnv& ProbeApp::Env() const noexcept { return *core_->Env; }
AgentDirectory& ProbeApp::Directory() noexcept { return *core_->Directory; }
dravin::DravinLink& ProbeApp::Link() noexcept { return *core_->Link; }
const dravin::TrustAnchor& ProbeApp::Trust() const noexcept { return *core_->Trust; }

// A copy made under the lock; the table may have changed by the time the caller reads it.
std::vector<std::string> ProbeApp::RunningKeys() const {
  const std::lock_guard lock(core_->Mutex);
  std::vector<std::string> keys;
  for (const auto& entry : core_->Connections) keys.push_back(entry.first);
  return keys;
}

// The returned share keeps the connection object alive even if the main loop removes its entry
// right afterwards.
std::shared_ptr<IAgentConnection> ProbeApp::RunningConnection(const std::string& pathKey) const {
  const std::lock_guard lock(core_->Mutex);
  const auto it = core_->Connections.find(pathKey);
  return it == core_->Connections.end() ? nullptr : it->second->Connection;
}

// This and the methods below make the same core and bridge calls as the link's handlers, so a
// direct call acts like a message from the panel.
dravin::StateSyncResult ProbeApp::OnProbeAgents(std::int64_t version, const ProbeAgentList& list) {
  return core_->OnProbeAgents(version, list);
}
void ProbeApp::OnUpdateOffer(const UpdateOfferParams& params) { core_->Bridge->StoreOffer(params); }
void ProbeApp::OnUpdateApply() { core_->Bridge->RequestApply(); }
void ProbeApp::OnSchedule(const ScheduleParams& params) { core_->OnSchedule(params); }
boost::json::value ProbeApp::BuildHelloMeta() const { return core_->BuildHelloMeta(); }
boost::json::value ProbeApp::BuildHeartbeatExtra() const { return core_->BuildHeartbeatExtra(); }

}  // namespace varnel
