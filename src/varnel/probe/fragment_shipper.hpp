#pragma once
// The fragment sink of one agent session: wraps each fragment a block
// flushes into a result chunk that names the chunk, the measurement, the
// two nodes and the clock offset, encodes it and queues it in the session's
// outbox on the chunk channel under the chunk id, where the agent's
// acknowledgement finds it.
//
// Flushes call it from several tasks at once; it keeps no state between
// calls, the outbox guards itself and the estimator's offset is read
// without a lock. A block whose run outlived its stop may still flush, so
// the shipper shares ownership of the outbox and the estimator.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "dravin/core/time_provider.hpp"
#include "dravin/link/outbox.hpp"
#include "varnel/measurement/model/fragment_sink.hpp"
#include "varnel/probe/clock_estimator.hpp"
#include "varnel/protocol/raw_chunk.hpp"

namespace varnel {

class FragmentShipper final : public IFragmentSink {
 public:
  // `time` makes the chunk ids and must outlive the shipper (the process's
  // time source does). Throws ArgumentException for a null outbox or
  // estimator.
  FragmentShipper(std::shared_ptr<dravin::Outbox> outbox, std::shared_ptr<const ClockEstimator> clock,
                  const dravin::TimeProvider& time, std::string agentId, std::string probeId);

  // Encodes and queues one chunk. A failure to encode or queue goes back to
  // the flush that called it.
  void Ship(std::string_view kindId, const FragmentScope& scope, std::vector<RawStream> streams,
            const boost::json::object& params, std::int64_t startUnixMs, std::int32_t durationMs,
            std::int32_t port) override;

 private:
  const std::shared_ptr<dravin::Outbox> outbox_;
  const std::shared_ptr<const ClockEstimator> clock_;
  const dravin::TimeProvider& time_;
  const std::string agentId_;
  const std::string probeId_;
};

}  // namespace varnel
