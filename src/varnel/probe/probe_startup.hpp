#pragma once
// The start of varnel-probe: from the command line to a running probe, and
// its exit code. Checks the platform cryptography, reads probe.json, builds
// the restart controller, checks the panel address and the limits, loads
// the identity, refuses one that is not a probe's, checks the owner, then
// runs the application under the service shell until a signal or the
// scheduled restart. Everything goes to standard error as log lines; nothing to
// standard output.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace varnel {

class ProbeStartup {
 public:
  inline static constexpr std::string_view kConfigOption = "--config";
  inline static constexpr std::string_view kDefaultConfigPath = "/etc/varnel/probe.json";
  inline static constexpr std::string_view kStartupFailed = "startup failed";
  // A failure of the running probe, after start-up succeeded.
  inline static constexpr std::string_view kRunFailed = "probe stopped by a failure";
  inline static constexpr std::string_view kErrField = "err";
  inline static constexpr std::string_view kNeedsServer = "probe.json needs dravin.server (the panel address)";
  inline static constexpr std::string_view kBadServerPort =
      "probe.json dravin.server has a port outside 1 to 65535";
  inline static constexpr std::string_view kBadMaxTestMbps =
      "probe.json limits.max_test_mbps must be a positive finite number";
  inline static constexpr std::string_view kBadMaxTotalPps = "probe.json limits.max_total_pps must be a positive number";
  inline static constexpr std::string_view kNotProbePrefix = "the identity in ";
  inline static constexpr std::string_view kNotProbeSuffix = " is not a probe's: enroll with a probe join token";
  inline static constexpr std::string_view kProbeIdPrefix = "prb";

  static constexpr int kExitOk = 0;
  static constexpr int kExitFailed = 1;

  // The path of probe.json: the argument after the last "--config" that is
  // not itself the last argument (a value may be "--config" too, and is
  // then an option again); the default without one. Everything else is
  // ignored. `args` excludes the program name.
  static std::filesystem::path ConfigPath(std::span<const std::string> args);

  // Whether a node id is a probe's: at least three characters, starting
  // with "prb" exactly.
  static bool IsProbeId(std::string_view nodeId) noexcept;

  // The directory of the absolute form of the configuration path.
  static std::filesystem::path StateDirectory(const std::filesystem::path& configPath);

  // Starts and runs the probe; the process's exit code: 0 after a stop by
  // signal or scheduled restart, 1 after any failure.
  static int Run(std::span<const std::string> args);
};

}  // namespace varnel
