#include "varnel/probe/panel_server.hpp"

#include <charconv>
#include <system_error>

#include <boost/url/parse.hpp>

namespace varnel {

bool PanelServer::PortUsable(std::string_view server) {
  const auto parsed = boost::urls::parse_uri(server);
  if (!parsed || !parsed->has_port() || parsed->port().empty()) return true;
  const std::string_view port = parsed->port();
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  return error == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace varnel
