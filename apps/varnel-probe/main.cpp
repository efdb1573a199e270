// varnel-probe: the unattended measurement node.
//
//   varnel-probe [--config /etc/varnel/probe.json]

#include <string>
#include <vector>

#include "varnel/probe/probe_startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return varnel::ProbeStartup::Run(args);
}
