#pragma once
// The panel address of probe.json as the probe dials it. The server link
// takes a port as written, so a port outside 1 to 65535 would be cut to 16
// bits (":99999" dials 34463) and an empty one (":") read as port 0: the
// start-up refuses the first, and the application hands the link the
// second without its port, which is the scheme's default, as the
// enrollment tool reads it.

#include <string>
#include <string_view>

namespace varnel {

struct PanelServer {
  // Whether the address's port, when it has one, is usable: empty (the
  // scheme's default) or 1 to 65535. True for an address that does not
  // parse; its form is the link's to judge.
  static bool PortUsable(std::string_view server);

  // The address with an empty port left out; any other address unchanged.
  static std::string Dialled(std::string_view server);
};

}  // namespace varnel
