#pragma once
// The block contract: one side (dialer or listener) of one measurement kind,
// running for the life of a line task or of one test phase.
//
// How a block lives:
// - the catalogue's factory makes it from (env, spec); constructing starts
//   nothing;
// - RunningBlock::Start runs RunAsync once, on the worker pool, with a stop
//   token; the run ends when the token stops or the block's own work ends;
// - while it runs and after it has ended, the session calls Flush: line
//   tasks every 10 s with mode 0 and once more with mode 0 after their
//   stop, test phases once with mode 1 after their stop;
// - a block is never restarted.
//
// Flush runs on other tasks than the run, at the same time as it and as
// other flushes of the same block: whatever both touch lives in row stores,
// which guard themselves.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/stop_token.hpp"

namespace varnel {

class IBlock {
 public:
  // The final flush of a test phase.
  static constexpr std::int32_t FlushFinal = 1;
  // The periodic flush of a line task, and its last flush after its stop.
  static constexpr std::int32_t FlushPeriodic = 0;

  virtual ~IBlock() = default;

  // The whole run. A stop of `token` is the normal end: let the cancellation
  // (OperationCanceledException) propagate or return, either is fine. An
  // expected fault of the block's own is a BlockFaultException; anything
  // else thrown is a failure of the run.
  virtual boost::asio::awaitable<void> RunAsync(dravin::StopToken token) = 0;

  // Hands the rows recorded since the previous flush to the sink of the
  // block's BlockEnv and returns how many fragments it handed over. `mode`
  // is FlushFinal or FlushPeriodic; `sentCount` is the number of packets the
  // agent reports as sent for a final flush, else 0.
  virtual std::int32_t Flush(std::int32_t mode, std::int64_t sentCount) = 0;
};

}  // namespace varnel
