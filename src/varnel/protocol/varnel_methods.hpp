#pragma once
// The measurement family's methods and binary channels, and the combined
// table that every router of the measurement system is built on.

#include <cstdint>
#include <string_view>

#include "dravin/rpc/method_table.hpp"

namespace varnel {

struct VarnelMethods {
  static constexpr std::string_view TestRun = "varnel.test.run";
  static constexpr std::string_view TestCancel = "varnel.test.cancel";
  static constexpr std::string_view ProbeDisconnect = "varnel.probe.disconnect";
  static constexpr std::string_view UpdateOffer = "varnel.update.offer";
  static constexpr std::string_view UpdateApply = "varnel.update.apply";
  static constexpr std::string_view Schedule = "varnel.schedule";
  static constexpr std::string_view TestStatus = "varnel.test.status";
  static constexpr std::string_view Event = "varnel.event";
  static constexpr std::string_view Host = "varnel.host";
  static constexpr std::string_view Clock = "varnel.clock";
  static constexpr std::string_view TestPhase = "varnel.test.phase";
  static constexpr std::string_view TestPhaseEnd = "varnel.test.phase_end";
  static constexpr std::string_view TestAbort = "varnel.test.abort";

  static constexpr std::string_view AgentRole = "agent";

  // Binary frames from an agent node to the panel.
  static constexpr std::uint8_t AgentChannel = 16;
  // Result chunks from the probe to the agent.
  static constexpr std::uint8_t ChunkChannel = 17;

  // The measurement declarations alone.
  static const dravin::MethodTable& MeasurementTable();
  // The framework's table followed by the measurement one; built on first use.
  static const dravin::MethodTable& Table();
};

}  // namespace varnel
