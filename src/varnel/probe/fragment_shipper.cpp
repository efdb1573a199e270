/*
 * Packs the raw streams of one measurement block into a chunk with a descriptive header, encodes
 * it and puts it into the session's outbox. The clock estimator supplies the offset between the
 * agent's and the probe's clocks.
 */
#include "varnel/probe/fragment_shipper.hpp"

#include <algorithm>
#include <utility>

#include "dravin/core/errors.hpp"
#include "varnel/protocol/identifiers.hpp"
#include "varnel/protocol/varnel_methods.hpp"

namespace varnel {

FragmentShipper::FragmentShipper(std::shared_ptr<dravin::Outbox> outbox, std::shared_ptr<const ClockEstimator> clock,
                                 const dravin::TimeProvider& time, std::string agentId, std::string probeId)
    : outbox_(std::move(outbox)),
      clock_(std::move(clock)),
      time_(time),
      agentId_(std::move(agentId)),
      probeId_(std::move(probeId)) {
  // Both pointers are checked here because Ship uses them without a further test.
  if (!outbox_) throw dravin::ArgumentException("a fragment shipper needs its session's outbox");
  if (!clock_) throw dravin::ArgumentException("a fragment shipper needs its session's clock estimator");
}

void FragmentShipper::Ship(std::string_view kindId, const FragmentScope& scope, std::vector<RawStream> streams,
                           const boost::json::object& params, std::int64_t startUnixMs, std::int32_t durationMs,
                           std::int32_t port) {
  RawChunk chunk;
  RawChunkHeader& header = chunk.Header;
  header.ChunkId = ChunkId::New(time_);
  header.Kind = std::string(kindId);
  // Task, test and phase are copied from the scope as they stand.
  header.TaskId = scope.Task;
  header.TestId = scope.Test;
  header.Phase = scope.Phase;
  header.AgentId = dravin::NodeId(agentId_);
  header.ProbeId = varnel::ProbeId(probeId_);
  header.Port = port;
  header.StartUtcMs = startUnixMs;
  // Rates are taken over the duration, so it is never 0 or negative.
  header.DurationMs = std::max(durationMs, std::int32_t{1});
  ChunkClock clock;
  // The estimate at shipping time, not at the start of the measurement; it is 0 until a first
  // clock sample exists.
  clock.ProbeOffsetUs = clock_->OffsetUs();
  header.Clock = clock;
  header.Params = params;
  chunk.Streams = std::move(streams);

  const std::vector<std::uint8_t> frame = chunk.Encode();
  // The chunk id is passed beside the frame as well as being encoded in its header.
  outbox_->Enqueue(VarnelMethods::ChunkChannel, header.ChunkId.Bytes(), frame);
}

}  // namespace varnel
