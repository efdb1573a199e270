/*
 * Renders a connection environment as record text: the probe id and limits by value, each object
 * held by reference as a fixed type name.
 */
#include "varnel/probe/connection_env.hpp"

#include "varnel/protocol/record_text.hpp"

namespace varnel {

std::string ConnectionEnv::ToString() const {
  return RecordText("ConnectionEnv")
      .Add("Identity", "NodeIdentity")
      .Add("ProbeId", ProbeId)
      .Add("Limits", Limits.ToString())
      .Add("Directory", "AgentDirectory")
      .Add("Clock", "MonoClock")
      .Add("Time", "TimeProvider")
      .Add("Log", "INodeLog")
      .Finish();
}

}  // namespace varnel
