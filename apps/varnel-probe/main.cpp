// varnel-probe: the unattended measurement node.
//
//   varnel-probe [--config /etc/varnel/probe.json]

#include <exception>
#include <string>
#include <vector>

#include "dravin/core/console_node_log.hpp"
#include "dravin/core/time_provider.hpp"
#include "dravin/hosting/program_entry.hpp"
#include "varnel/probe/probe_startup.hpp"

int main(int argc, char** argv) {
  try {
    dravin::ProgramEntry::Prepare();
  } catch (const std::exception& e) {
    // Run is not reached on this path, so the failure goes to a console log built on the spot
    // before the process ends with kExitFailed.
    dravin::ConsoleNodeLog log(dravin::TimeProvider::System());
    log.Error(varnel::ProbeStartup::kStartupFailed, {{std::string(varnel::ProbeStartup::kErrField), e.what()}});
    return varnel::ProbeStartup::kExitFailed;
  }
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name; without arguments the list stays empty.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return varnel::ProbeStartup::Run(args);
}
