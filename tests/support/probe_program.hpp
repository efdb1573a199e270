#pragma once
// varnel-probe as the black-box tests start it: the built program, and a
// child environment that depends on nothing of this machine's IPv6 state
// or of the caller's restart and owner settings.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravin/hosting/owner_check.hpp"
#include "support/child_process.hpp"
#include "support/log_secrets.hpp"
#include "support/program_runner.hpp"

namespace varnel::testing {

inline std::filesystem::path ProbeProgram() { return dravin::testing::BuiltProgram("apps/varnel-probe"); }

inline ChildOptions ProbeChildOptions(std::vector<std::string> args) {
  ChildOptions options;
  options.Args = std::move(args);
  options.Set = {{"VARNEL_NETWORK_SCOPE", "host"}};
  options.Unset = {"VARNEL_RESTART_AT", std::string(dravin::OwnerCheck::AllowNoOwnerVariable), "HOST_PROC"};
  return options;
}

// Start-up runs the cryptography self-test and loads the keys, and a
// reconnect waits out a back-off: slow under the sanitizers on a loaded
// machine. Safety limits only.
inline constexpr std::chrono::seconds kProbeStartLimit{30};
inline constexpr std::chrono::seconds kProbeStopLimit{7};

inline std::vector<std::uint8_t> ToBytes(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// How often `needle` stands in `text`, without overlaps.
inline std::size_t Occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The end of every run: SIGTERM stops the probe in order with exit code 0,
// it wrote nothing to stdout, logged no error and, given the run's
// secrets, none of them. Call inside ASSERT_NO_FATAL_FAILURE.
inline void ExpectStopsCleanly(ChildProcess& probe, const dravin::testing::LogSecrets* secrets = nullptr) {
  probe.Signal(SIGTERM);
  const std::optional<int> exitCode = probe.WaitForExit(kProbeStopLimit);
  ASSERT_TRUE(exitCode.has_value()) << "not stopped within 7 s; stderr: " << probe.Stderr();
  EXPECT_EQ(*exitCode, 0) << probe.Stderr();
  EXPECT_EQ(probe.Stdout(), "");
  const std::string log = probe.Stderr();
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
  if (secrets != nullptr) {
    EXPECT_EQ(secrets->FindIn(log), std::nullopt);
  }
}

}  // namespace varnel::testing
