#pragma once
// Both sides of a data session on loopback for the UDP blocks' tests: the
// probe's and the agent's multiplexer (each on its own pool, sharing the
// session's id and key but not the session object, as two hosts do), a
// pool for the blocks themselves, a manual time source and a sink.
//
// Member order matters: the blocks' pool goes first, before the time
// source, so that no wait is left parked on a time source that is gone,
// and before both multiplexers, so that a block whose run has just ended
// is not released on a pool thread after the multiplexer's own pool is
// gone (its sockets hold strands of that pool).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "support/capture_sink.hpp"
#include "support/loopback_udp.hpp"
#include "support/manual_time_provider.hpp"
#include "varnel/measurement/model/block_env.hpp"
#include "varnel/measurement/model/block_specs.hpp"
#include "varnel/measurement/model/running_block.hpp"

namespace varnel::testing {

inline std::shared_ptr<DataSession> MakeSession() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
  return std::make_shared<DataSession>(key, 0x1122334455667788ULL);
}

// Microseconds of the manual time source's monotonic clock.
inline MonoClock ManualMonoClock(dravin::testing::ManualTimeProvider& time) {
  return MonoClock(time, [&time] {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.MonotonicNow().time_since_epoch()).count();
  });
}

struct UdpPair {
  static constexpr std::uint32_t Key = 9;

  dravin::testing::ManualTimeProvider Time;
  std::shared_ptr<CaptureSink> Sink = std::make_shared<CaptureSink>();
  std::shared_ptr<DataSession> ProbeSession = MakeSession();
  std::shared_ptr<DataSession> AgentSession = MakeSession();
  MonoClock ProbeClock = ManualMonoClock(Time);
  LoopbackUdpMux Probe{ProbeSession, LoopbackUdpMux::Options{.Clock = ProbeClock}};
  LoopbackUdpMux Agent;
  dravin::WorkerPool Pool{2};

  explicit UdpPair(LoopbackUdpMux::Options agent = {}) : Agent(AgentSession, std::move(agent)) {}

  // The env of a probe-side block: it sends to the agent's multiplexer.
  std::shared_ptr<BlockEnv> ProbeEnv() { return ProbeEnv(ProbeClock); }
  std::shared_ptr<BlockEnv> ProbeEnv(MonoClock clock) {
    return Env(Probe, ProbeSession, std::move(clock));
  }
  // The env of an agent-side block; its peer address is the probe's.
  std::shared_ptr<BlockEnv> AgentEnv(MonoClock clock) {
    return Env(Agent, AgentSession, std::move(clock));
  }

  static std::shared_ptr<BlockEnv> Env(LoopbackUdpMux& side, std::shared_ptr<DataSession> session, MonoClock clock) {
    auto env = std::make_shared<BlockEnv>();
    env->Clock = std::move(clock);
    env->Mux = side.MuxPtr();
    env->CurrentSession = [session] { return session; };
    env->PeerAddress = boost::asio::ip::address_v4::loopback();
    return env;
  }

  // A spec of `kind` whose peer port is the agent's (a probe-side block)
  // or the probe's (an agent-side block).
  BlockSpec Spec(std::string_view kind, const boost::json::object& params, bool probeSide) const {
    const auto port = (probeSide ? Agent : Probe).EndPoint().port();
    auto spec = BlockSpec::TryCreate(kind, &params, Key, port, FragmentScope::ForPhase(TestId("t-18"), 2));
    if (!spec) throw std::invalid_argument("the test's parameters do not resolve");
    return *spec;
  }

  std::unique_ptr<RunningBlock> Start(std::shared_ptr<IBlock> block) {
    return RunningBlock::Start(std::move(block), "test", Pool.Executor(), Time);
  }
  // Stops the run; StopAsync's own verdict (normal end or the failure).
  void Stop(RunningBlock& running) { dravin::RunBlocking(Pool.Executor(), running.StopAsync()); }
};

}  // namespace varnel::testing
