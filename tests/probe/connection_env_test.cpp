/*
 * Pins down equality and the text form of ConnectionEnv. One base environment is compared with
 * variants that each swap a single argument, so a failing line points at the member whose
 * comparison broke. The probe id and limits compare by content, while the identity, directory,
 * clock, time source, log and pacer must be the very same objects.
 */
#include "varnel/probe/connection_env.hpp"

#include <gtest/gtest.h>

#include "support/capturing_log.hpp"
#include "support/manual_time_provider.hpp"
#include "support/temp_dir.hpp"
#include "varnel/probe/agent_directory.hpp"

namespace varnel {
namespace {

using dravin::testing::CapturingLog;
using dravin::testing::ManualTimeProvider;
using dravin::testing::TempDir;

TEST(ConnectionEnvTest, ComparesTheProbeIdAndLimitsByValueAndTheRestByIdentity) {
  TempDir dir;
  CapturingLog log;
  ManualTimeProvider time;
  dravin::NodeIdentity identity = dravin::NodeIdentity::Create();
  dravin::NodeIdentity otherIdentity = dravin::NodeIdentity::Create();
  // Both directories get the same path and log, so only object identity can tell them apart in the
  // comparison below.
  AgentDirectory directory(dravin::ConfigStore(dir.Path()), dir.Path(), log);
  AgentDirectory otherDirectory(dravin::ConfigStore(dir.Path()), dir.Path(), log);
  const MonoClock clock(time);
  const MonoClock sameSourceClock(time);

  const ConnectionEnv env{identity, "prb-1", ProbeLimits{}, directory, clock, time, log};
  // The id is built as a separate string here, so equality cannot rest on a shared literal.
  EXPECT_EQ(env, (ConnectionEnv{identity, std::string("prb-1"), ProbeLimits{}, directory, clock, time, log}));
  EXPECT_EQ(env, ConnectionEnv(env));

  EXPECT_NE(env, (ConnectionEnv{identity, "prb-2", ProbeLimits{}, directory, clock, time, log}));
  EXPECT_NE(env, (ConnectionEnv{identity, "prb-1", ProbeLimits{50.0, 20000}, directory, clock, time, log}));
  EXPECT_NE(env, (ConnectionEnv{otherIdentity, "prb-1", ProbeLimits{}, directory, clock, time, log}));
  EXPECT_NE(env, (ConnectionEnv{identity, "prb-1", ProbeLimits{}, otherDirectory, clock, time, log}));
  // A second clock over the same time source is still another clock.
  EXPECT_NE(env, (ConnectionEnv{identity, "prb-1", ProbeLimits{}, directory, sameSourceClock, time, log}));
  // `clock` still reads from `time`; only the time source member differs in this comparison.
  ManualTimeProvider otherTime;
  EXPECT_NE(env, (ConnectionEnv{identity, "prb-1", ProbeLimits{}, directory, clock, otherTime, log}));
  CapturingLog otherLog;
  EXPECT_NE(env, (ConnectionEnv{identity, "prb-1", ProbeLimits{}, directory, clock, time, otherLog}));
  // The bulk senders' line too, by identity: one line is what they share.
  auto line = std::make_shared<TcpBulkPacer>(100.0);
  const ConnectionEnv lined{identity, "prb-1", ProbeLimits{}, directory, clock, time, log, line};
  EXPECT_EQ(lined, (ConnectionEnv{identity, "prb-1", ProbeLimits{}, directory, clock, time, log, line}));
  // `env` was built without a pacer argument, so passing one is enough to make them unequal.
  EXPECT_NE(lined, env);
  EXPECT_NE(lined, (ConnectionEnv{identity, "prb-1", ProbeLimits{}, directory, clock, time, log,
                                  std::make_shared<TcpBulkPacer>(100.0)}));

  // Members compared by identity print only a type name, and the log shows as INodeLog although a
  // CapturingLog is passed. The id and limits print their values, and the pacer does not appear.
  EXPECT_EQ(ConnectionEnv({identity, "prb-1", ProbeLimits{250.5, 7}, directory, clock, time, log}).ToString(),
            "ConnectionEnv { Identity = NodeIdentity, ProbeId = prb-1, Limits = ProbeLimits { MaxTestMbps = 250.5, "
            "MaxTotalPps = 7 }, Directory = AgentDirectory, Clock = MonoClock, Time = TimeProvider, Log = INodeLog }");
}

}  // namespace
}  // namespace varnel
