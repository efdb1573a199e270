#pragma once
// The handle of one block running as a task on the worker pool.
//
//   auto running = RunningBlock::Start(block, spec.Fingerprint(), pool.Executor(), time);
//   ...
//   co_await running->StopAsync();      // at most 5 s, then the run is left to itself
//   block->Flush(IBlock::FlushFinal, sentCount);
//
// StopAsync treats three ends as normal: a cancellation, a
// BlockFaultException, and a run still going when the 5 s are up. Every
// other failure of the run is rethrown to its caller. A run left going
// holds the block (and through it the block's env, multiplexer and sink),
// so it keeps touching only live objects until it ends by itself.
//
// One owner; the handle must outlive its own pending StopAsync.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dravin/core/stop_token.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/time_provider.hpp"
#include "varnel/measurement/model/block.hpp"

namespace varnel {

class RunningBlock {
 public:
  static constexpr std::chrono::seconds StopLimit{5};

  // Starts block->RunAsync on `executor` and returns at once. `time` measures
  // the stop limit and must outlive the executor's work.
  static std::unique_ptr<RunningBlock> Start(std::shared_ptr<IBlock> block, std::string fingerprint,
                                             const boost::asio::any_io_executor& executor, dravin::TimeProvider& time);

  RunningBlock(const RunningBlock&) = delete;
  RunningBlock& operator=(const RunningBlock&) = delete;
  // Dispose(): releases the token source, without a stop.
  ~RunningBlock();

  // The source of the run's token; none once released.
  const std::optional<dravin::StopSource>& TokenSource() const noexcept { return source_; }
  const std::shared_ptr<IBlock>& Block() const noexcept { return block_; }
  // The text given at start; the session compares it to spot changed tasks.
  const std::string& Fingerprint() const noexcept { return fingerprint_; }
  // The run; done once it has ended (see TaskHandle::Error for how).
  const dravin::TaskHandle<void>& Task() const noexcept { return task_; }

  // Stops the run and waits for it for at most StopLimit (see above), then
  // releases the token source.
  boost::asio::awaitable<void> StopAsync();

  // Releases the token source without requesting a stop: stop first.
  void Dispose() noexcept;

 private:
  RunningBlock(std::shared_ptr<IBlock> block, std::string fingerprint, dravin::TimeProvider& time);

  std::optional<dravin::StopSource> source_{std::in_place};
  std::shared_ptr<IBlock> block_;
  std::string fingerprint_;
  dravin::TaskHandle<void> task_;
  dravin::TimeProvider* time_;
};

}  // namespace varnel
