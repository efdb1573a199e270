/*
 * Runs the probe application against fake agent connections, a hand-driven clock and a temporary
 * identity, so that reconciling, stopping and panel callbacks can be checked without a real agent
 * or panel. The fixture writes the identity first, and Make() then loads it and builds the
 * application on a two-thread pool. Connections run on that pool and append to one event list
 * under a mutex, and a test waits for a number of events before it looks at them. Timeouts move
 * when a test advances the manual clock, while waits on the pool's threads use real time.
 */
#include "varnel/probe/probe_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dravin/core/async_event.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "dravin/hosting/loaded_node_identity.hpp"
#include "support/capturing_log.hpp"
#include "support/fault_servers.hpp"
#include "support/identity_dir_builder.hpp"
#include "support/manual_time_provider.hpp"
#include "support/passkey_builder.hpp"
#include "support/temp_dir.hpp"
#include "varnel/protocol/varnel_json_context.hpp"

namespace varnel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using dravin::testing::CapturingLog;
using dravin::testing::IdentityDirBuilder;
using dravin::testing::ManualTimeProvider;
using dravin::testing::OperatorChainBuilder;
using dravin::testing::TempDir;
using dravin::testing::TestPasskey;

// Real time, an upper bound for work on the pool's threads. A passing test goes on as soon as its
// condition holds, so the length costs time only on failure.
constexpr auto kRealWait = std::chrono::seconds(20);

KnownAgent Agent(const std::string& id, const std::string& ip = "ipv4", const std::string& host = "127.0.0.1",
                 int port = 7443) {
  KnownAgent agent;
  agent.IpVersion = ip;
  agent.AgentId = id;
  agent.Host = host;
  agent.TcpPort = port;
  agent.PublicKey = "PK";
  return agent;
}

// What the fake connections went through, in order: "start <key> <host>:<port>"
// when one runs, "stop <key>" when it sees its stop. Connections whose agent
// id is in Stubborn see their stop but do not end until Release().
class FakeConnections {
 public:
  // Owner is a plain reference, so the FakeConnections must outlive every running connection. Env
  // is shared: a connection that is still running keeps the environment alive by itself.
  struct Connection final : IAgentConnection {
    Connection(FakeConnections& owner, std::shared_ptr<const ConnectionEnv> env, KnownAgent agent)
        : Owner(owner), Env(std::move(env)), Known(std::move(agent)) {}
    const KnownAgent& Agent() const noexcept override { return Known; }
    // Records its start, sleeps until the stop is requested and records that too. A stubborn
    // connection then waits for Release() as well, and a failing one throws at the very end, so
    // the failure reaches whoever awaits the stopped connection.
    boost::asio::awaitable<void> RunAsync(dravin::StopToken stop) override {
      Owner.Record("start " + Known.PathKey() + " " + Known.Host + ":" + std::to_string(Known.TcpPort));
      co_await dravin::WaitForStopAsync(stop);
      Owner.Record("stop " + Known.PathKey());
      if (Owner.IsStubborn(Known.AgentId)) {
        // A copy of the pointer, so that the event lives as long as this coroutine is suspended on
        // it.
        std::shared_ptr<dravin::AsyncEvent> released = Owner.released_;
        co_await released->WaitAsync();
        // Past its limit, after the application is gone: what it holds
        // must still be there.
        Owner.Record("late " + Known.PathKey() + " " + Env->ProbeId + " " +
                     std::to_string(Env->Directory.Snapshot().size()));
      }
      if (Owner.IsFailing(Known.AgentId)) throw dravin::InvalidDataException("the agent went away badly");
    }
    FakeConnections& Owner;
    std::shared_ptr<const ConnectionEnv> Env;
    KnownAgent Known;
  };

  // The returned factory captures this object, so it must not be called after the fakes are gone.
  AgentConnectionFactory Factory() {
    return [this](std::shared_ptr<const ConnectionEnv> env, KnownAgent agent) -> std::shared_ptr<IAgentConnection> {
      {
        std::lock_guard lock(mutex_);
        // Taken before env is moved into the connection below. The bare address serves for
        // comparison with the application's own environment and is not dereferenced.
        envs_.push_back(env.get());
      }
      return std::make_shared<Connection>(*this, std::move(env), std::move(agent));
    };
  }

  void Record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // True once at least `count` events have been recorded since the last Clear(), false after
  // kRealWait. Starts are recorded by the connections' own coroutines, so a test waits here before
  // it reads Events().
  bool WaitForEvents(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kRealWait, [&] { return events_.size() >= count; });
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::vector<const ConnectionEnv*> Envs() const {
    std::lock_guard lock(mutex_);
    return envs_;
  }
  void MakeStubborn(const std::string& agentId) {
    std::lock_guard lock(mutex_);
    stubborn_.push_back(agentId);
  }
  void MakeFailing(const std::string& agentId) {
    std::lock_guard lock(mutex_);
    failing_.push_back(agentId);
  }
  // One call frees each connection that waits on the shared event. The fixture's destructor calls
  // it too, so a test need not release its stubborn connections itself.
  void Release() { released_->Set(); }

 private:
  bool IsStubborn(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return std::find(stubborn_.begin(), stubborn_.end(), id) != stubborn_.end();
  }
  bool IsFailing(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return std::find(failing_.begin(), failing_.end(), id) != failing_.end();
  }

  // Guards the event, environment, stubborn and failing lists, which the test thread and the
  // pool's threads both touch.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<const ConnectionEnv*> envs_;
  std::vector<std::string> stubborn_;
  std::vector<std::string> failing_;
  std::shared_ptr<dravin::AsyncEvent> released_ = std::make_shared<dravin::AsyncEvent>();
};

class ProbeAppTest : public ::testing::Test {
 protected:
  // The trust file names two owners, but the operator chain holds the key of cred-owner alone.
  // cred-gone is there to be filtered out of what the probe reports. The server is a loopback port
  // with no listener, so no panel ever answers the link.
  ProbeAppTest() {
    identity.WriteIdentity();
    OperatorChainBuilder chain;
    chain.Add({.Keys = {&owner}, .Signer = &owner});
    identity.WriteTrust(chain, {"cred-gone", owner.CredentialId()});
    file.Dravin.Server = "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort());
    file.Dravin.IdentityDir = (dir / "id").string();
    file.Limits.MaxTestMbps = 42.5;
  }

  ~ProbeAppTest() override {
    // The order matters. Stubborn connections are released first so that they can finish, then the
    // application goes, and the pool is stopped last, before the members its coroutines refer to
    // are destroyed.
    fakes.Release();
    app.reset();
    pool.Stop();
  }

  // Loads the identity from disk at the time of the call, so a test that needs other files must
  // write them before. Without an argument the application has no restart controller.
  ProbeApp& Make(std::shared_ptr<dravin::RestartController> restart = nullptr) {
    loaded = dravin::LoadedNodeIdentity::Load(dir / "id");
    app = std::make_unique<ProbeApp>(file, loaded, dir / "state", time, log, std::move(restart), pool.Executor(),
                                     fakes.Factory());
    return *app;
  }

  // Blocks the test thread until the whole pass is done, including the waits for connections it
  // stops. A test that has to move the clock during a pass must spawn the pass instead.
  void Reconcile(std::vector<KnownAgent> desired) {
    dravin::RunBlocking(pool.Executor(), app->ReconcileAsync(std::move(desired), dravin::StopToken()));
  }

  TempDir dir;
  // Built from `dir`, which is therefore declared before it.
  IdentityDirBuilder identity{dir / "id"};
  const TestPasskey owner{"cred-owner"};
  ProbeFile file;
  CapturingLog log;
  ManualTimeProvider time;
  FakeConnections fakes;
  dravin::WorkerPool pool{2};
  std::shared_ptr<dravin::LoadedNodeIdentity> loaded;
  std::unique_ptr<ProbeApp> app;
};

TEST_F(ProbeAppTest, KeepsUnchangedAgentsAndRestartsChangedOnes) {
  ProbeApp& probe = Make();
  Reconcile({Agent("agt-a"), Agent("agt-a", "ipv6", "::1"), Agent("agt-b")});
  ASSERT_TRUE(fakes.WaitForEvents(3));
  EXPECT_THAT(probe.RunningKeys(), ElementsAre("agt-a~ipv4", "agt-a~ipv6", "agt-b~ipv4"));
  // Holding the pointer keeps the object alive, so a replacement could not reuse its address and
  // pass the comparison below by accident.
  const std::shared_ptr<IAgentConnection> kept = probe.RunningConnection("agt-a~ipv4");

  // The same list: nothing stops, nothing starts.
  fakes.Clear();
  Reconcile({Agent("agt-a"), Agent("agt-a", "ipv6", "::1"), Agent("agt-b")});
  EXPECT_THAT(fakes.Events(), IsEmpty());

  // agt-b leaves, agt-a's IPv6 entry moves to another port.
  Reconcile({Agent("agt-a"), Agent("agt-a", "ipv6", "::1", 7444)});
  ASSERT_TRUE(fakes.WaitForEvents(3));
  // Both stops come before the start, in key order. The move from port 7443 to 7444 leaves the key
  // agt-a~ipv6 as it was, so the old connection has to end before the new one takes its place.
  EXPECT_THAT(fakes.Events(), ElementsAre("stop agt-a~ipv6", "stop agt-b~ipv4", "start agt-a~ipv6 ::1:7444"));
  EXPECT_THAT(probe.RunningKeys(), ElementsAre("agt-a~ipv4", "agt-a~ipv6"));
  EXPECT_EQ(probe.RunningConnection("agt-a~ipv4"), kept);

  // Every connection gets the one environment of the application.
  for (const ConnectionEnv* env : fakes.Envs()) EXPECT_EQ(env, &probe.Env());
}

TEST_F(ProbeAppTest, TheFirstOfTwoEntriesWithOneKeyWinsAndTheSecondIsWarned) {
  ProbeApp& probe = Make();
  // Three entries make two keys: the third repeats agt-a~ipv4 with another host. It is dropped
  // with a warning and does not replace the first.
  Reconcile({Agent("agt-a", "ipv4", "10.0.0.1"), Agent("agt-b"), Agent("agt-a", "ipv4", "10.0.0.2")});
  ASSERT_TRUE(fakes.WaitForEvents(2));
  EXPECT_THAT(probe.RunningKeys(), ElementsAre("agt-a~ipv4", "agt-b~ipv4"));
  EXPECT_EQ(probe.RunningConnection("agt-a~ipv4")->Agent().Host, "10.0.0.1");
  // Counted before the second pass, which is given the same duplicate again.
  const auto warnings = log.WithMessage(std::string(ProbeApp::kDuplicateAgent));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Level, dravin::NodeLogLevel::Warn);
  EXPECT_EQ(warnings[0].Field("agent"), "agt-a~ipv4");

  // The kept entry is the running one: the next pass changes nothing.
  fakes.Clear();
  Reconcile({Agent("agt-a", "ipv4", "10.0.0.1"), Agent("agt-b"), Agent("agt-a", "ipv4", "10.0.0.2")});
  EXPECT_THAT(fakes.Events(), IsEmpty());
}

TEST_F(ProbeAppTest, StopsConnectionsOneAtATimeOutsideTheLockAndGivesEachTenSeconds) {
  ProbeApp& probe = Make();
  fakes.MakeStubborn("agt-a");
  fakes.MakeStubborn("agt-b");
  Reconcile({Agent("agt-a"), Agent("agt-b")});
  ASSERT_TRUE(fakes.WaitForEvents(2));

  std::vector<KnownAgent> none;
  // Spawned rather than run through Reconcile(), because the pass can go on only when this thread
  // advances the clock.
  auto reconcile = dravin::Spawn(pool.Executor(), probe.ReconcileAsync(std::move(none), dravin::StopToken()));
  ASSERT_TRUE(fakes.WaitForEvents(3));
  // The limit has to be pending on the manual clock before the clock moves. Advancing earlier
  // would leave a wait that begins at the later time and is not yet due.
  ASSERT_TRUE(time.WaitForPendingWaits(1));
  // The second has not been asked yet, and the table is free meanwhile.
  EXPECT_THAT(fakes.Events().back(), "stop agt-a~ipv4");
  EXPECT_THAT(probe.RunningKeys(), IsEmpty());

  // Nine of the ten seconds: still three events, the two starts and the stop of agt-a. The tenth
  // second ends the wait for agt-a, and agt-b is asked to stop. agt-b then gets ten seconds of its
  // own, so the pass takes twenty on the manual clock.
  time.Advance(std::chrono::seconds(9));
  EXPECT_EQ(fakes.Events().size(), 3u);
  time.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(fakes.WaitForEvents(4));
  EXPECT_EQ(fakes.Events().back(), "stop agt-b~ipv4");
  ASSERT_TRUE(time.WaitForPendingWaits(1));
  time.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(reconcile.WaitFor(kRealWait));
  reconcile.Get();

  // Both were left to finish on their own, and still may, after the
  // application and the identity are released.
  app.reset();
  loaded->Dispose();
  loaded.reset();
  fakes.Release();
  // Six events are two starts, two stops and two late lines. The first four are skipped below, and
  // the late ones may come in either order because the pool has two threads. Each shows the probe
  // id and an agent directory of size 0, read through the environment that the connection still
  // holds.
  ASSERT_TRUE(fakes.WaitForEvents(6));
  const std::vector<std::string> events = fakes.Events();
  EXPECT_THAT(std::vector<std::string>(events.begin() + 4, events.end()),
              ::testing::UnorderedElementsAre("late agt-a~ipv4 prb-test-0001 0", "late agt-b~ipv4 prb-test-0001 0"));
}

TEST_F(ProbeAppTest, AConnectionThatEndsWithAFailureCountsAsEndedAndIsTold) {
  ProbeApp& probe = Make();
  // The fake throws after it has seen its stop, so the failure appears during the second pass.
  // That pass still completes, takes the key out of the table and logs the exception's text.
  fakes.MakeFailing("agt-a");
  Reconcile({Agent("agt-a"), Agent("agt-b")});
  ASSERT_TRUE(fakes.WaitForEvents(2));
  Reconcile({Agent("agt-b")});
  EXPECT_THAT(probe.RunningKeys(), ElementsAre("agt-b~ipv4"));
  const auto warnings = log.WithMessage(std::string(ProbeApp::kConnectionFailed));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Field("agent"), "agt-a~ipv4");
  EXPECT_EQ(warnings[0].Field("err"), "the agent went away badly");
}

TEST_F(ProbeAppTest, RunStartsTheCachedAgentsFollowsThePanelAndStopsEverything) {
  // Written before the application is built. With no panel listening, this cache is the sole
  // source of the first agent.
  dir.Write("state/agents.json",
            R"({"version":2,"agents":[{"ip_version":"ipv4","agent_id":"agt-a","host":"127.0.0.1","tcp_port":7443,)"
            R"("public_key":"PK"}]})");
  ProbeApp& probe = Make();
  dravin::StopSource stop;
  auto run = dravin::Spawn(pool.Executor(), probe.RunAsync(stop.Token()));
  ASSERT_TRUE(fakes.WaitForEvents(1));
  EXPECT_EQ(fakes.Events()[0], "start agt-a~ipv4 127.0.0.1:7443");
  EXPECT_EQ(log.Count(std::string(ProbeApp::kNoAgentsYet)), 0u);

  const ProbeAgentList list = VarnelJsonContext::Read<ProbeAgentList>(
      R"({"version":3,"agents":[{"agent_id":"agt-b","name":"b","host":"127.0.0.2","tcp_port":7000,)"
      R"("udp_ports":[],"public_key":"PK"}]})");
  // Called directly, as no link is up. 17 is the version of the pushed state and 3 that of the
  // list inside it, and the answer must carry 17. The stop and the start follow on the pool, hence
  // the wait for three events.
  const dravin::StateSyncResult answer = probe.OnProbeAgents(17, list);
  EXPECT_EQ(answer.AppliedVersion, 17);
  EXPECT_THAT(answer.Rejected, IsEmpty());
  ASSERT_TRUE(fakes.WaitForEvents(3));
  EXPECT_THAT(fakes.Events(), ElementsAre("start agt-a~ipv4 127.0.0.1:7443", "stop agt-a~ipv4",
                                          "start agt-b~ipv4 127.0.0.2:7000"));

  stop.RequestStop();
  ASSERT_TRUE(run.WaitFor(kRealWait));
  run.Get();
  EXPECT_THAT(fakes.Events().back(), "stop agt-b~ipv4");
  EXPECT_THAT(probe.RunningKeys(), IsEmpty());
}

TEST_F(ProbeAppTest, RunWithoutAgentsSaysItWaitsForThePanel) {
  ProbeApp& probe = Make();
  dravin::StopSource stop;
  auto run = dravin::Spawn(pool.Executor(), probe.RunAsync(stop.Token()));
  // Requested right after the spawn, so the run may not have begun yet. The message is expected
  // once in either case.
  stop.RequestStop();
  ASSERT_TRUE(run.WaitFor(kRealWait));
  run.Get();
  EXPECT_EQ(log.Count(std::string(ProbeApp::kNoAgentsYet)), 1u);
  EXPECT_THAT(fakes.Events(), IsEmpty());
}

TEST_F(ProbeAppTest, PanelSchedulesSetTheControllerAndInvalidOnesAreOnlyWarned) {
  auto restart = std::make_shared<dravin::RestartController>(std::nullopt);
  ProbeApp& probe = Make(restart);

  ScheduleParams schedule;
  schedule.RestartAt = "04:30+02:00";
  probe.OnSchedule(schedule);
  // 04:30+02:00 becomes hour 4, minute 30 and an offset of two hours.
  EXPECT_EQ(restart->Panel(), dravin::RestartSchedule(4, 30, std::chrono::hours(2)));

  schedule.RestartAt = "25:00";
  probe.OnSchedule(schedule);
  // Hour 25 is out of range, so the schedule set before stays in force. The warning carries no
  // fields, so the refused text is not among them.
  EXPECT_EQ(restart->Panel(), dravin::RestartSchedule(4, 30, std::chrono::hours(2)));
  const auto warnings = log.WithMessage(std::string(ProbeApp::kInvalidSchedule));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Level, dravin::NodeLogLevel::Warn);
  EXPECT_TRUE(warnings[0].Fields.empty());

  schedule.RestartAt = "";
  probe.OnSchedule(schedule);
  // An empty text is valid and clears the panel's schedule, unlike an invalid one.
  EXPECT_EQ(restart->Panel(), std::nullopt);
}

TEST_F(ProbeAppTest, WithoutAControllerAPanelScheduleIsIgnored) {
  ProbeApp& probe = Make();
  ScheduleParams schedule;
  // With a controller this text would be warned about. Without one it must not even cause the
  // warning.
  schedule.RestartAt = "not a time";
  probe.OnSchedule(schedule);
  EXPECT_EQ(log.Count(std::string(ProbeApp::kInvalidSchedule)), 0u);
}

TEST_F(ProbeAppTest, ProvidersReadTheEnvironmentOnEveryCall) {
  // The variable changes between two calls on the same application, so a value cached at
  // construction would show up as a wrong second scope. It is unset before the checks, so a
  // failing one does not leave it to later tests.
  ProbeApp& probe = Make();
  ::setenv("VARNEL_NETWORK_SCOPE", "container", 1);
  const boost::json::value first = probe.BuildHelloMeta();
  ::setenv("VARNEL_NETWORK_SCOPE", "host", 1);
  const boost::json::value second = probe.BuildHelloMeta();
  const boost::json::value heartbeat = probe.BuildHeartbeatExtra();
  ::unsetenv("VARNEL_NETWORK_SCOPE");

  EXPECT_EQ(first.at("ipv6").at("network_scope").as_string(), "container");
  EXPECT_EQ(second.at("ipv6").at("network_scope").as_string(), "host");
  // Only the owner that is still an operator key.
  EXPECT_EQ(second.at("owners"), boost::json::array({"cred-owner"}));
  EXPECT_EQ(second.at("platform").at("version").as_string(), "0.3.2");
  EXPECT_FALSE(second.at("ipv6").as_object().contains("listening"));
  EXPECT_EQ(heartbeat.at("ipv6").at("network_scope").as_string(), "host");
  EXPECT_FALSE(heartbeat.as_object().contains("update"));

  // No status file existed for the earlier heartbeat, which therefore had no "update" member. The
  // next call picks the file up without a restart.
  dir.Write("state/update-status/status.json", R"({"state":"idle","current":"0.3.2","at":5})");
  const boost::json::value withStatus = probe.BuildHeartbeatExtra();
  EXPECT_EQ(withStatus.at("update").at("state").as_string(), "idle");
}

TEST_F(ProbeAppTest, BuildsTheLinkAndTheEnvironmentFromTheFileAndTheIdentity) {
  ProbeApp& probe = Make();
  const dravin::DravinLinkOptions& options = probe.Link().Options();
  EXPECT_EQ(options.Server, *file.Dravin.Server);
  // Addresses are compared here and for the verifier, the TLS identity and the directory: the
  // application must hand on the same objects, not copies.
  EXPECT_EQ(options.Identity, &loaded->Key());
  EXPECT_EQ(options.NodeId.Value(), IdentityDirBuilder::kDefaultNodeId);
  EXPECT_EQ(options.NodeVersion, "0.3.2");
  EXPECT_THAT(options.Capabilities, ElementsAre("varnel.v1"));
  EXPECT_EQ(options.ServerVerifier.get(), &probe.Trust());
  EXPECT_TRUE(options.HelloMeta && options.HeartbeatExtra && options.Attestation);
  // 1,048,576 bytes.
  EXPECT_EQ(probe.Link().LinkOutbox()->MaxBytes(), 1024 * 1024);

  EXPECT_EQ(&probe.Env().Identity, &loaded->TlsIdentity());
  EXPECT_EQ(probe.Env().ProbeId, IdentityDirBuilder::kDefaultNodeId);
  EXPECT_EQ(probe.Env().Limits.MaxTestMbps, 42.5);
  EXPECT_EQ(&probe.Env().Directory, &probe.Directory());

  // Update notifications land next to probe.json.
  UpdateOfferParams offer;
  offer.Manifest = "manifest";
  offer.Signature = "sig";
  // The offer and the apply request are passed on as files in the update directory below the state
  // directory.
  probe.OnUpdateOffer(offer);
  probe.OnUpdateApply();
  EXPECT_EQ(TempDir::Read(dir / "state/update/offer.manifest"), "manifest");
  EXPECT_TRUE(std::filesystem::exists(dir / "state/update/apply.request"));

  // Releasing the application releases the connections' key; the loaded
  // identity may release it again.
  probe.Dispose();
  // Only the key is gone. The application object and its environment are still there to be asked.
  EXPECT_EQ(probe.Env().Identity.Key(), nullptr);
  loaded->Dispose();
}

}  // namespace
}  // namespace varnel
