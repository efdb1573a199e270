#include "varnel/measurement/model/running_block.hpp"

#include <exception>

#include "dravin/core/errors.hpp"
#include "varnel/measurement/model/block_fault_exception.hpp"

namespace varnel {

RunningBlock::RunningBlock(std::shared_ptr<IBlock> block, std::string fingerprint, dravin::TimeProvider& time)
    : block_(std::move(block)), fingerprint_(std::move(fingerprint)), time_(&time) {}

RunningBlock::~RunningBlock() { Dispose(); }

std::unique_ptr<RunningBlock> RunningBlock::Start(std::shared_ptr<IBlock> block, std::string fingerprint,
                                                  const boost::asio::any_io_executor& executor,
                                                  dravin::TimeProvider& time) {
  if (!block) throw dravin::ArgumentException("RunningBlock::Start needs a block");
  std::unique_ptr<RunningBlock> running(new RunningBlock(block, std::move(fingerprint), time));
  dravin::StopToken token = running->source_->Token();
  // The task holds the block, so a run left going after the stop limit
  // still has it.
  running->task_ = dravin::Spawn(executor, [block = std::move(block), token]() { return block->RunAsync(token); });
  return running;
}

boost::asio::awaitable<void> RunningBlock::StopAsync() {
  const dravin::TaskHandle<void> task = task_;
  // Runs every registered callback on this thread before it returns.
  if (source_) source_->RequestStop();
  const bool ended = co_await task.WaitForAsync(StopLimit, *time_);
  Dispose();
  if (!ended) co_return;
  if (const std::exception_ptr error = task.Error()) {
    try {
      std::rethrow_exception(error);
    } catch (const dravin::OperationCanceledException&) {
    } catch (const BlockFaultException&) {
    }
  }
}

// The run's token keeps what it observed: a stop already requested stays.
void RunningBlock::Dispose() noexcept { source_.reset(); }

}  // namespace varnel
