#pragma once
// Where every result leaves a block. A block's Flush hands its column
// streams to the sink of its BlockEnv, one call per fragment; on the probe
// the sink is the session's fragment shipper, which wraps the fragment in a
// chunk and queues it for the agent.

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "varnel/measurement/model/fragment_scope.hpp"
#include "varnel/protocol/raw_chunk.hpp"

namespace varnel {

class IFragmentSink {
 public:
  virtual ~IFragmentSink() = default;

  // Takes one fragment, synchronously, on the flushing task. Several flushes
  // (of one block or of different blocks) may call it at once, so an
  // implementation guards whatever state it keeps. `streams` is the block's
  // to give away; `params` are the parameters to copy into the header;
  // `startUnixMs` is the wall-clock time of the first row, `durationMs` the
  // span to the last one, `port` the peer port of the block. A failure goes
  // back to the flush that called it.
  virtual void Ship(std::string_view kindId, const FragmentScope& scope, std::vector<RawStream> streams,
                    const boost::json::object& params, std::int64_t startUnixMs, std::int32_t durationMs,
                    std::int32_t port) = 0;
};

}  // namespace varnel
