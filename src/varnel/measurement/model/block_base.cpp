/*
 * Holds what the blocks share: the environment check at construction, a flush that ships nothing,
 * and Emit, which turns recorded rows into one fragment for the environment's sink.
 */
#include "varnel/measurement/model/block_base.hpp"

#include "dravin/core/async_event.hpp"
#include "dravin/core/errors.hpp"
#include "varnel/measurement/model/fragment_sink.hpp"

namespace varnel {

BlockBase::BlockBase(std::shared_ptr<const BlockEnv> env, BlockSpec spec)
    : env_(std::move(env)), spec_(std::move(spec)) {
  if (!env_) throw dravin::ArgumentException("a block needs its environment");
}

std::int32_t BlockBase::Flush(std::int32_t, std::int64_t) { return 0; }

boost::asio::awaitable<void> BlockBase::WaitUntilCancelledAsync(dravin::StopToken token) {
  co_await dravin::WaitForStopAsync(std::move(token));
}

void BlockBase::Emit(RawStream rows, std::string_view timeColumn, std::vector<RawStream> extra,
                     const boost::json::object* params) const {
  std::int64_t start;
  std::int64_t end;
  // `time` points into `rows`, so both stamps must be read before `rows` is moved into `streams`
  // below.
  const RawColumn* time = rows.Column(timeColumn);
  if (rows.Count > 0 && time != nullptr && !time->Values.empty()) {
    start = time->Values.front();
    end = time->Values.back();
  } else {
    start = end = env_->Clock.NowUs();
  }

  std::vector<RawStream> streams;
  streams.reserve(1 + extra.size());
  streams.push_back(std::move(rows));
  for (RawStream& stream : extra) streams.push_back(std::move(stream));

  const boost::json::object& header = params != nullptr ? *params : spec_.Params().Map();
  // Microseconds to whole milliseconds, rounded down: stamps 5,000,000 and 5,250,900 give 250. A
  // single row gives 0. First and last values are taken as they stand, so rows must be in time
  // order.
  const auto durationMs = static_cast<std::int32_t>((end - start) / 1000);
  env_->Sink->Ship(spec_.Kind().Id(), spec_.Scope(), std::move(streams), header, env_->Clock.ToUnixMs(start),
                   durationMs, spec_.Port());
}

}  // namespace varnel
