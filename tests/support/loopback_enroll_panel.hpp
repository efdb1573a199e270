#pragma once
// The panel's two enrollment endpoints on loopback, plain http or https with
// a certificate made in the test. It records every request exactly as it
// arrived (method, target, headers in order, body) and answers each path
// with what the test scripted; a path without a script gets 404. Each
// connection carries one request and is closed after the answer (over https
// without TLS's close notice unless the answer asks for one).
//
//   LoopbackEnrollPanel panel;
//   panel.Answer(LoopbackEnrollPanel::kJoinPath, {.Body = R"({"node_id":"prb-1","status":"active"})"});
//   ... run the tool against panel.Url() ...
//   panel.Requests()[0].Body

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback_io_thread.hpp"
#include "support/test_certificates.hpp"

namespace dravin::testing {

struct PanelAnswer {
  unsigned Status = 200;
  std::string ContentType = "application/json";
  std::string Body;
  // Reads the request and never answers; the connection stays open until
  // the client gives up or the panel goes away.
  bool Hang = false;
  // No Content-Length: the body ends where the connection closes.
  bool UntilClose = false;
  // Sends only this many bytes of the body, then closes; a Content-Length
  // still announces the whole body.
  std::optional<std::size_t> CutAfter;
  // Over https: ends with TLS's close notice before closing the connection;
  // otherwise the TCP connection is closed without one.
  bool CloseNotify = false;
};

struct RecordedRequest {
  std::string Method;
  std::string Target;
  // Name and value of every header line, in the order received.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The value of the one header of that name (any case); none when it is
  // missing or repeated.
  std::optional<std::string> Header(std::string_view name) const;
};

struct LoopbackEnrollPanelOptions {
  bool Tls = false;
  // Presented over https.
  TestCertificate Certificate = TestPki::Shared().Leaf;
  // "127.0.0.1" or "::1".
  std::string BindAddress = "127.0.0.1";
};

class LoopbackEnrollPanel {
 public:
  static constexpr const char* kJoinPath = "/api/agent/v1/enroll";
  static constexpr const char* kTrustPath = "/api/agent/v1/enroll/trust";

  explicit LoopbackEnrollPanel(LoopbackEnrollPanelOptions options = {});
  ~LoopbackEnrollPanel();
  LoopbackEnrollPanel(const LoopbackEnrollPanel&) = delete;
  LoopbackEnrollPanel& operator=(const LoopbackEnrollPanel&) = delete;

  std::uint16_t Port() const noexcept;
  // "http://127.0.0.1:<port>" (https, [::1] as configured) followed by
  // `suffix`.
  std::string Url(std::string_view suffix = "") const;

  // Answers every later request whose target is exactly `path`.
  void Answer(const std::string& path, PanelAnswer answer);

  // Requests read completely so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // Connections whose TLS handshake failed or that ended before a whole
  // request arrived.
  std::size_t FailedConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravin::testing
