// The panel address's port as the probe dials it: the link's endpoint of
// the address the application hands it unchanged, for the ports start-up
// lets through.

#include "varnel/probe/panel_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravin/link/dravin_link.hpp"

namespace varnel {
namespace {

TEST(PanelServerTest, AnEmptyPortIsTheSchemesDefaultAndOnlyPortsOfSixteenBitsAreUsable) {
  struct Case {
    std::string Server;
    bool Usable;
    std::uint16_t Port;  // dialled, when usable
  };
  const std::vector<Case> cases = {
      {"https://panel.example", true, 443},     {"https://panel.example:", true, 443},
      {"http://127.0.0.1:/x?q=1", true, 80},    {"https://panel.example:1", true, 1},
      {"https://panel.example:65535", true, 65535}, {"http://[::1]:8443", true, 8443},
      {"https://panel.example:99999", false, 0}, {"https://panel.example:65536", false, 0},
      {"https://panel.example:0", false, 0},     {"https://panel.example:000", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Server);
    EXPECT_EQ(PanelServer::PortUsable(c.Server), c.Usable);
    if (!c.Usable) continue;
    EXPECT_EQ(dravin::DravinLink::EndpointOf(c.Server).Port, c.Port);
  }
  // What does not parse is the link's to refuse.
  EXPECT_TRUE(PanelServer::PortUsable("panel.example"));
}

}  // namespace
}  // namespace varnel
