/*
 * Turns the operator's URL text into a checked PanelAddress and prints it back in two forms. Parse
 * normalizes a copy of the URL first and reads scheme, host and port from that copy, so
 * differently spelled inputs end up with the same fields. HostHeader and Origin work from those
 * fields alone, not from the canonical text.
 */
#include "dravin/enrollment/panel_address.hpp"

#include <charconv>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "dravin/core/errors.hpp"

namespace dravin {
namespace {

constexpr std::string_view kNotAbsolute = "the panel address is not an absolute URL: ";
constexpr std::string_view kScheme = "the panel address must be an http or https URL";
constexpr std::string_view kNoHost = "the panel address has no host";
constexpr std::string_view kBadPort = "the panel address has an invalid port";

}  // namespace

PanelAddress PanelAddress::Parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw FormatException(std::string(kNotAbsolute) + parsed.error().message());
  boost::urls::url url(*parsed);
  url.normalize();

  PanelAddress address;
  if (url.scheme_id() == boost::urls::scheme::https) {
    address.secure_ = true;
  } else if (url.scheme_id() != boost::urls::scheme::http) {
    throw FormatException(std::string(kScheme));
  }
  const std::uint16_t defaultPort = address.secure_ ? 443 : 80;

  // IPv6 text is stored without brackets, as ::1 rather than [::1], and ipv6_ records that
  // HostHeader and Origin must put them back.
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      address.host_ = url.host_ipv4_address().to_string();
      address.ipLiteral_ = true;
      break;
    case boost::urls::host_type::ipv6:
      address.host_ = url.host_ipv6_address().to_string();
      address.ipLiteral_ = true;
      address.ipv6_ = true;
      break;
    case boost::urls::host_type::name:
      address.host_ = url.host();
      break;
    default:
      throw FormatException(std::string(kNoHost));
  }
  if (address.host_.empty()) throw FormatException(std::string(kNoHost));

  address.port_ = defaultPort;
  if (url.has_port() && !url.port().empty()) {
    const std::string_view port = url.port();
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check demands that the whole port was read, and the range is 1 to 65535: 8443
    // passes, 0 and 65536 are refused.
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      throw FormatException(std::string(kBadPort));
    }
    address.port_ = static_cast<std::uint16_t>(value);
  }
  // Compared as a number, so ":0443" on https is dropped just like ":443"; a bare ":" goes too.
  if (url.has_port() && (url.port().empty() || address.port_ == defaultPort)) url.remove_port();

  // A path of "/a//" ends as "/a", and a lone "/" vanishes.
  std::string canonical(url.buffer());
  while (!canonical.empty() && canonical.back() == '/') canonical.pop_back();
  address.canonical_ = std::move(canonical);
  return address;
}

std::string PanelAddress::HostHeader() const {
  std::string header = ipv6_ ? "[" + host_ + "]" : host_;
  if (port_ != (secure_ ? 443 : 80)) header += ":" + std::to_string(port_);
  return header;
}

std::string PanelAddress::Origin() const {
  return std::string(secure_ ? "https://" : "http://") + (ipv6_ ? "[" + host_ + "]" : host_) + ":" +
         std::to_string(port_);
}

}  // namespace dravin
