#pragma once
// The panel's address as the operator gave it to the enrollment tool. Only
// its scheme, host and port are used for requests; its canonical text,
// without trailing slashes, is what the node file records.

#include <cstdint>
#include <string>
#include <string_view>

namespace dravin {

class PanelAddress {
 public:
  // Parses an absolute http or https URL with a host. Fails with
  // FormatException naming what is wrong.
  static PanelAddress Parse(std::string_view text);

  bool Secure() const noexcept { return secure_; }
  // A host name, or an IP literal without brackets.
  const std::string& Host() const noexcept { return host_; }
  bool HostIsIpLiteral() const noexcept { return ipLiteral_; }
  // The given port, else 443 for https and 80 for http.
  std::uint16_t Port() const noexcept { return port_; }

  // The normalized URL (scheme and host in lower case, the scheme's default
  // port left out) with every trailing "/" removed.
  const std::string& Canonical() const noexcept { return canonical_; }
  // The Host header: the host (IPv6 bracketed) and the port unless it is
  // the scheme's default.
  std::string HostHeader() const;
  // "https://host:port", for messages.
  std::string Origin() const;

 private:
  PanelAddress() = default;

  bool secure_ = false;
  std::string host_;
  bool ipLiteral_ = false;
  bool ipv6_ = false;
  std::uint16_t port_ = 0;
  std::string canonical_;
};

}  // namespace dravin
