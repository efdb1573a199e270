#pragma once
// varnel-probe as the black-box tests start it: the built program, and a
// child environment that depends on nothing of this machine's IPv6 state
// or of the caller's restart and owner settings.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "dravin/hosting/owner_check.hpp"
#include "support/child_process.hpp"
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

}  // namespace varnel::testing
