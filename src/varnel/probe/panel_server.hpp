#pragma once
// The panel address of probe.json as the probe dials it. The server link
// takes a port of digits as written, so a port outside 1 to 65535 would not
// be the one the operator wrote (":99999" is no 16-bit port): the start-up
// refuses it. An empty port (":") is the scheme's default, to the link as
// to the enrollment tool.

#include <string_view>

namespace varnel {

struct PanelServer {
  // Whether the address's port, when it has one, is usable: empty (the
  // scheme's default) or 1 to 65535. True for an address that does not
  // parse; its form is the link's to judge.
  static bool PortUsable(std::string_view server);
};

}  // namespace varnel
