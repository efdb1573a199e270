#pragma once
// The enrollment tool's one use of HTTP: POST a JSON body to a path on the
// panel and read the whole answer. An interface, so that the enrollment
// steps can be driven without a network.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/stop_token.hpp"
#include "dravin/enrollment/panel_address.hpp"
#include "dravin/identity/secret_bytes.hpp"

namespace dravin {

struct HttpAnswer {
  unsigned Status = 0;
  // The whole body as text, whatever its content type.
  std::string Body;
};

class IHttpClient {
 public:
  inline static constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

  virtual ~IHttpClient() = default;

  // POSTs `body` as kJsonContentType to exactly `path` on the panel's
  // scheme, host and port; any status is an answer (redirects are not
  // followed). Fails with TimeoutException when the client's time limit
  // passes, with another NodeException for a network, TLS or HTTP failure,
  // and with OperationCanceledException when `stop` stops. The body holds
  // the join token; it is wiped when the call ends.
  virtual boost::asio::awaitable<HttpAnswer> PostJsonAsync(PanelAddress panel, std::string path, SecretBytes body,
                                                           StopToken stop) = 0;
};

}  // namespace dravin
