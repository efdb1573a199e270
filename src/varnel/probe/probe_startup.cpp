#include "varnel/probe/probe_startup.hpp"

#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "dravin/core/console_node_log.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/time_provider.hpp"
#include "dravin/core/worker_pool.hpp"
#include "dravin/hosting/crypto_self_test.hpp"
#include "dravin/hosting/loaded_node_identity.hpp"
#include "dravin/hosting/owner_check.hpp"
#include "dravin/hosting/restart_schedule.hpp"
#include "dravin/hosting/service_shell.hpp"
#include "dravin/link/dravin_link.hpp"
#include "varnel/probe/panel_server.hpp"
#include "varnel/probe/probe_app.hpp"
#include "varnel/probe/probe_config_context.hpp"

namespace varnel {

namespace {

std::optional<std::string_view> View(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The same rule the link applies when it derives its WebSocket address, so
// that an address start-up lets through is one the link can use.
void CheckServer(const std::optional<std::string>& server) {
  bool usable = server.has_value() && !server->empty();
  if (usable) {
    try {
      dravin::DravinLink::WebSocketUrl(*server);
    } catch (const dravin::ArgumentException&) {
      usable = false;
    }
  }
  if (!usable) throw dravin::InvalidOperationException(std::string(ProbeStartup::kNeedsServer));
  if (!PanelServer::PortUsable(*server)) throw dravin::InvalidOperationException(std::string(ProbeStartup::kBadServerPort));
}

// A limit of 0 would refuse every train and lift the bulk ceiling; one that
// is not a number would compare false with everything.
void CheckLimits(const ProbeLimits& limits) {
  if (!(limits.MaxTestMbps > 0.0) || !std::isfinite(limits.MaxTestMbps)) {
    throw dravin::InvalidOperationException(std::string(ProbeStartup::kBadMaxTestMbps));
  }
  if (limits.MaxTotalPps <= 0) throw dravin::InvalidOperationException(std::string(ProbeStartup::kBadMaxTotalPps));
}

}  // namespace

std::filesystem::path ProbeStartup::ConfigPath(std::span<const std::string> args) {
  std::filesystem::path path{std::string(kDefaultConfigPath)};
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == kConfigOption) path = args[i + 1];
  }
  return path;
}

bool ProbeStartup::IsProbeId(std::string_view nodeId) noexcept {
  return nodeId.size() >= kProbeIdPrefix.size() && nodeId.starts_with(kProbeIdPrefix);
}

std::filesystem::path ProbeStartup::StateDirectory(const std::filesystem::path& configPath) {
  return std::filesystem::absolute(configPath).parent_path();
}

int ProbeStartup::Run(std::span<const std::string> args) {
  dravin::TimeProvider& time = dravin::TimeProvider::System();
  dravin::ConsoleNodeLog log(time);
  const auto fail = [&log](std::string_view err) {
    log.Error(kStartupFailed, {{std::string(kErrField), std::string(err)}});
    return kExitFailed;
  };

  try {
    if (std::optional<std::string> problem = dravin::CryptoSelfTest::Run()) return fail(*problem);
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  const std::filesystem::path configPath = ConfigPath(args);

  // The guarded stretch: every failure in it ends the start with its text.
  // Kinds the start-up does not expect (a denied read, say) end it the same
  // way rather than escaping as a crash.
  ProbeFile file;
  std::shared_ptr<dravin::RestartController> restart;
  std::shared_ptr<dravin::LoadedNodeIdentity> identity;
  try {
    file = ProbeConfigContext::ReadProbeFile(configPath);
    // Before the address check, so that a bad restart time is what is told
    // when both are wrong.
    restart = std::make_shared<dravin::RestartController>(dravin::RestartSchedule::FromConfig(View(file.RestartAt)));
    CheckServer(file.Dravin.Server);
    CheckLimits(file.Limits);
    const std::string identityDir = file.Dravin.IdentityDir.value_or(std::string());
    identity = dravin::LoadedNodeIdentity::Load(identityDir);
    if (!IsProbeId(identity->NodeId().Value())) {
      throw dravin::InvalidOperationException(std::string(kNotProbePrefix) + identityDir + std::string(kNotProbeSuffix));
    }
    // Logs its own "startup failed" line.
    if (!dravin::OwnerCheck::Verify(identityDir, file.Dravin.RequireOwner, log)) {
      identity->Dispose();
      return kExitFailed;
    }
  } catch (const std::exception& e) {
    if (identity) identity->Dispose();
    return fail(e.what());
  }

  int exitCode = kExitOk;
  {
    // After the log and the identity, so that the pool is stopped before
    // they go; a task still running then is destroyed with the pool.
    dravin::WorkerPool pool;
    std::unique_ptr<ProbeApp> app;
    try {
      app = std::make_unique<ProbeApp>(file, identity, StateDirectory(configPath), time, log, restart,
                                       pool.Executor());
    } catch (const std::exception& e) {
      identity->Dispose();
      restart->Dispose();
      return fail(e.what());
    }

    try {
      ProbeApp* running = app.get();
      dravin::ServiceShell::MainTask main = [running](dravin::StopToken stop) { return running->RunAsync(stop); };
      dravin::RunBlocking(pool.Executor(), dravin::ServiceShell::RunAsync(std::move(main), log, restart.get(), &time));
    } catch (const std::exception& e) {
      log.Error(kRunFailed, {{std::string(kErrField), std::string(e.what())}});
      exitCode = kExitFailed;
    }

    app->Dispose();
    app.reset();
    identity->Dispose();
    restart->Dispose();
    // Whatever outlived its stop limit is not waited for.
    pool.Stop();
  }
  return exitCode;
}

}  // namespace varnel
