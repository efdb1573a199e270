/*
 * Feeds URL texts to PanelAddress::Parse and checks what comes out. Accepted texts run through one
 * table that compares the accessors' results, so a change to normalization shows up in the
 * canonical text, the Host header and the port together. Refused texts run through a second table
 * and must end in FormatException.
 */
#include "dravin/enrollment/panel_address.hpp"

#include <gtest/gtest.h>

#include "dravin/core/errors.hpp"

namespace dravin {
namespace {

TEST(PanelAddressTest, KeepsSchemeHostAndPortAndACanonicalTextWithoutTrailingSlashes) {
  struct Case {
    const char* Text;
    bool Secure;
    const char* Host;
    std::uint16_t Port;
    const char* HostHeader;
    const char* Canonical;
  };
  // The default port (443 for https, 80 for http) disappears from header and canonical text, and
  // an empty port as in "p.example:/" counts as the default. Dot segments are resolved: in
  // "/a/./b/../c" the "." drops out and "b/.." cancels, leaving "/a/c".
  for (const Case& c : {
           Case{"https://panel.example", true, "panel.example", 443, "panel.example", "https://panel.example"},
           Case{"https://panel.example/", true, "panel.example", 443, "panel.example", "https://panel.example"},
           Case{"HTTPS://Panel.Example:443//", true, "panel.example", 443, "panel.example", "https://panel.example"},
           Case{"http://panel.example:80/x/", false, "panel.example", 80, "panel.example", "http://panel.example/x"},
           Case{"http://127.0.0.1:8080/sub/path?q=1#f", false, "127.0.0.1", 8080, "127.0.0.1:8080",
                "http://127.0.0.1:8080/sub/path?q=1#f"},
           Case{"https://[::1]:8443/", true, "::1", 8443, "[::1]:8443", "https://[::1]:8443"},
           Case{"https://p.example:/a/./b/../c", true, "p.example", 443, "p.example", "https://p.example/a/c"},
       }) {
    SCOPED_TRACE(c.Text);
    const PanelAddress address = PanelAddress::Parse(c.Text);
    EXPECT_EQ(address.Secure(), c.Secure);
    EXPECT_EQ(address.Host(), c.Host);
    EXPECT_EQ(address.Port(), c.Port);
    EXPECT_EQ(address.HostHeader(), c.HostHeader);
    EXPECT_EQ(address.Canonical(), c.Canonical);
  }
  EXPECT_TRUE(PanelAddress::Parse("https://[::1]/").HostIsIpLiteral());
  EXPECT_TRUE(PanelAddress::Parse("https://10.0.0.1/").HostIsIpLiteral());
  EXPECT_FALSE(PanelAddress::Parse("https://localhost/").HostIsIpLiteral());
}

TEST(PanelAddressTest, RefusesWhatIsNoAbsoluteHttpUrlWithAHost) {
  // Port 99999 does not fit 16 bits. Port 0 does, and is refused all the same.
  for (const char* text : {"", "panel.example", "/api", "//panel.example/", "ftp://panel.example/",
                           "file:///etc/passwd", "https://", "https:///path", "http://host:99999/",
                           "http://host:0/", "not a url", "https://[v1.x]/"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(PanelAddress::Parse(text), FormatException);
  }
}

}  // namespace
}  // namespace dravin
