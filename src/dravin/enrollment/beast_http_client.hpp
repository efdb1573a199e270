#pragma once
// HTTP/1.1 over Boost.Beast, one connection per request. Over https the
// panel's chain is checked against the system's trust store (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and its name
// against the certificate: a host name against its DNS names (sent as SNI),
// an IP literal against its IP addresses.

#include <chrono>
#include <cstddef>

#include "dravin/core/time_provider.hpp"
#include "dravin/enrollment/http_client.hpp"

namespace dravin {

class BeastHttpClient final : public IHttpClient {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{30};
  // A larger answer is refused rather than read into memory.
  static constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

  // `timeout` bounds each request as a whole: resolve, connect, TLS
  // handshake, write and read. `time` must outlive the client.
  explicit BeastHttpClient(std::chrono::nanoseconds timeout = kDefaultTimeout,
                           TimeProvider& time = TimeProvider::System());

  boost::asio::awaitable<HttpAnswer> PostJsonAsync(PanelAddress panel, std::string path, SecretBytes body,
                                                   StopToken stop) override;

 private:
  std::chrono::nanoseconds timeout_;
  TimeProvider& time_;
};

}  // namespace dravin
