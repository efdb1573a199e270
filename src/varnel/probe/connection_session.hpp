#pragma once
// The measurement state of one live agent session: the standing line tasks
// the agent asks for ("line_task_set") and the phases of its tests
// ("varnel.test.phase", "varnel.test.phase_end", "varnel.test.abort"). Each
// runs as the dialer block of its kind, made through the block catalogue,
// started as a RunningBlock, flushed at the right moments and stopped.
//
// The agent connection owns one session per agent session and is its only
// user:
//
//   auto session = std::make_shared<ConnectionSession>(blockEnv, outbox, connectionEnv, pool.Executor());
//   // route handlers, one at a time on the RPC dispatch loop:
//   bool accepted = session->TryStartPhase(startParams);
//   std::int32_t fragments = co_await session->EndPhaseAsync(endParams, requestStop);
//   co_await session->AbortAsync(abortParams.TestId);
//   auto rejected = co_await session->ApplyAsync(lineTaskSet);
//   // the maintenance tick, concurrently with them:
//   session->FlushLines();
//   // the tear-down, concurrently with a handler still finishing:
//   co_await session->StopAllAsync();
//
// Concurrency: the handlers never overlap each other; FlushLines and
// StopAllAsync run beside them. Line tasks live under one lock, phases
// under another; blocks are created and started inside the lock that
// holds them, and every stop and every flush runs outside both. Once
// StopAllAsync has begun, nothing new starts: a phase is refused and a
// line-task set starts no block, so a late handler cannot leave a block
// running past the tear-down.
//
// The limits: at most MaxPhases phases and MaxLines line tasks run at once,
// and each block runs on a lease of the process-wide load budget of the
// connection environment, given back once the block has stopped (or when
// the session is destroyed), so that what all agents run together stays
// within the probe's packet-rate and train-rate totals. A stream id names
// one block on the wire: a phase and a line task never share one.
//
// Stops are guarded one by one: a block whose stop fails is warned about
// and still flushed where a flush was due, and the next block is still
// stopped. A block left running is never simply forgotten: destroying the
// session asks every block it still holds to stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "dravin/core/stop_token.hpp"
#include "dravin/link/outbox.hpp"
#include "dravin/rpc/framework_records.hpp"
#include "varnel/measurement/catalog/block_catalog.hpp"
#include "varnel/measurement/model/block_env.hpp"
#include "varnel/measurement/model/block_specs.hpp"
#include "varnel/measurement/model/running_block.hpp"
#include "varnel/probe/connection_env.hpp"
#include "varnel/probe/load_budget.hpp"
#include "varnel/protocol/identifiers.hpp"
#include "varnel/protocol/line_task_records.hpp"
#include "varnel/protocol/test_records.hpp"

namespace varnel {

// The reasons of a refused line task.
namespace line_task_reasons {
inline constexpr std::string_view Unsupported = "unsupported";
inline constexpr std::string_view InvalidParams = "invalid_params";
inline constexpr std::string_view BudgetExceeded = "budget_exceeded";
}  // namespace line_task_reasons

// The warnings of a block that failed while it was stopped or flushed.
namespace connection_session_texts {
inline constexpr std::string_view StopFailed = "block stop failed";
inline constexpr std::string_view FlushFailed = "block flush failed";
inline constexpr std::string_view KindField = "kind";
inline constexpr std::string_view StreamField = "stream";
inline constexpr std::string_view ErrField = "err";
}  // namespace connection_session_texts

class ConnectionSession {
 public:
  // The pair of a kind, or null; the pairs it gives must outlive the
  // session. The catalogue's lookup serves production; tests give pairs of
  // their own.
  using BlockLookup = std::function<const BlockPair*(std::string_view kindId)>;

  // The most line tasks, and the most phases, one session runs.
  static constexpr std::size_t MaxLines = 16;
  static constexpr std::size_t MaxPhases = 16;
  // The most tcp_bulk streams (each a connection of its own) the session's
  // blocks hold at once, phases and line tasks together: one bulk block at
  // its largest.
  static constexpr std::int64_t MaxBulkStreams = 16;
  // How long a phase end lets the agent's last packets arrive before the
  // block stops.
  static constexpr std::chrono::milliseconds TrainGrace{200};
  static constexpr std::chrono::milliseconds PhaseGrace{300};

  struct PhaseState {
    varnel::TestId Test;
    std::string Kind;
    std::shared_ptr<RunningBlock> Running;

    // Test and Kind by value, Running by identity.
    friend bool operator==(const PhaseState& a, const PhaseState& b) noexcept {
      return a.Test == b.Test && a.Kind == b.Kind && a.Running == b.Running;
    }
    // "PhaseState { Test = t1, Kind = udp_echo, Running = RunningBlock }".
    std::string ToString() const;
  };

  // Every block of the session gets `blockEnv` and runs on `executor`; its
  // stops and the phase-end grace are timed on the time source of the
  // env's clock. `env` (for the limits) must outlive the session. Throws
  // ArgumentException for a null env, outbox or lookup.
  ConnectionSession(std::shared_ptr<const varnel::BlockEnv> blockEnv, std::shared_ptr<dravin::Outbox> outbox,
                    const ConnectionEnv& env, boost::asio::any_io_executor executor,
                    BlockLookup lookup = &BlockCatalog::Find);
  ConnectionSession(const ConnectionSession&) = delete;
  ConnectionSession& operator=(const ConnectionSession&) = delete;
  // Asks every block still held to stop, without waiting for it.
  ~ConnectionSession();

  // Starts the phase's dialer; false, with nothing started, for a refusal
  // (among them a stream id in use by a phase or a line task, a session
  // already running MaxPhases phases, a load the budget cannot take, and
  // bulk streams past MaxBulkStreams).
  // Throws InvalidDataException for a "direction" that is neither text nor
  // null and, for a udp_train phase, for an "mbps" that is not a JSON
  // number or a "size" that is not a JSON integer (the router answers those
  // with its internal error).
  bool TryStartPhase(const TestPhaseStartParams& request);

  // Ends the phase of the request's stream id: waits its grace on `stop`,
  // stops the block and flushes it once, finally, with the agent's sent
  // count; the fragments that flush shipped. 0 at once when no phase runs
  // under that stream id. When `stop` ends the grace wait, the block is
  // still stopped (without a flush) before the cancellation goes on.
  boost::asio::awaitable<std::int32_t> EndPhaseAsync(TestPhaseEndParams request, dravin::StopToken stop);

  // Stops every phase of the test, one after the other, without a flush.
  boost::asio::awaitable<void> AbortAsync(varnel::TestId test);

  // Makes the running line tasks those of `set`: new and changed tasks are
  // started before the blocks they replace are stopped and flushed once;
  // unchanged ones keep running untouched. The refused tasks, in the set's
  // order: "budget_exceeded" past MaxLines and for a new or changed task
  // whose load the budget, or whose bulk streams MaxBulkStreams, cannot
  // take beside everything still running (the block it would replace
  // included), "invalid_params" for a stream id of a running phase.
  boost::asio::awaitable<std::vector<dravin::RejectedItem>> ApplyAsync(LineTaskSet set);

  // The periodic flush of every running line task. A flush that fails goes
  // back to the caller, and the line tasks after it are not flushed this
  // time.
  void FlushLines();

  // Stops every block, line tasks first, without a flush; nothing starts
  // afterwards.
  boost::asio::awaitable<void> StopAllAsync();

  // Snapshots, in key order.
  std::vector<std::pair<varnel::TaskId, std::shared_ptr<RunningBlock>>> Lines() const;
  std::vector<std::pair<std::uint32_t, PhaseState>> Phases() const;

  const std::shared_ptr<const varnel::BlockEnv>& BlockEnv() const noexcept { return blockEnv_; }
  // The per-session outbox, for the acknowledgement route.
  const std::shared_ptr<dravin::Outbox>& Outbox() const noexcept { return outbox_; }
  const ConnectionEnv& Env() const noexcept { return env_; }

 private:
  // A running block with what its warnings name.
  struct Held {
    std::shared_ptr<RunningBlock> Running;
    std::string Kind;
    std::uint32_t Key = 0;
  };
  // A held block with the lease of its load; the lease is given back only
  // once the block has stopped.
  struct Line {
    Held Block;
    LoadBudget::Lease Load;
    std::int64_t BulkStreams = 0;
  };
  struct Phase {
    PhaseState State;
    LoadBudget::Lease Load;
    std::int64_t BulkStreams = 0;
  };

  // The pair of a kind the probe runs: one with a listener on the agent and
  // a dialer here; null otherwise.
  const BlockPair* RunnablePair(std::string_view kindId) const;
  std::unique_ptr<RunningBlock> Start(const BlockPair& pair, const BlockSpec& spec);
  // The phase under `key`, removed; with `expected`, only when it is still
  // that one.
  std::optional<Phase> TakePhase(std::uint32_t key, const PhaseState* expected = nullptr);
  // Whether a running line task sends under `streamId`.
  bool LineHoldsStream(std::uint32_t streamId) const;
  // The tcp_bulk streams of every block held.
  std::int64_t BulkStreamsHeld() const;

  // StopAsync with its failure warned instead of passed on.
  boost::asio::awaitable<void> StopGuardedAsync(Held block);
  // Flush with its failure warned instead of passed on, so that the blocks
  // after it are still stopped.
  void FlushGuarded(const Held& block, std::int32_t mode, std::int64_t sentCount);
  void Warn(std::string_view message, const Held& block, std::exception_ptr failure) const;

  const std::shared_ptr<const varnel::BlockEnv> blockEnv_;
  const std::shared_ptr<dravin::Outbox> outbox_;
  const ConnectionEnv& env_;
  const boost::asio::any_io_executor executor_;
  const BlockLookup lookup_;

  // Set once StopAllAsync has begun; read under each lock before a start.
  std::atomic<bool> closed_{false};

  mutable std::mutex linesMutex_;
  std::map<varnel::TaskId, Line> lines_;

  mutable std::mutex phasesMutex_;
  std::map<std::uint32_t, Phase> phases_;
};

inline std::ostream& operator<<(std::ostream& out, const ConnectionSession::PhaseState& state) {
  return out << state.ToString();
}

}  // namespace varnel
