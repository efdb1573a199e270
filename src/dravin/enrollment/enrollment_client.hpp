#pragma once
// Turns a host into a node of the managed group, once: makes the node key
// and the TLS certificate, optionally fetches the panel's operator-set chain
// and checks it against the fingerprint the operator pinned, registers the
// node with the join token and a proof that it holds its key, and only then
// writes the identity directory, node.json last.
//
// Refusals by the panel, failed trust checks and every other failure come
// back as a failed Result; only a stop is raised.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "dravin/core/error_code.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/core/time_provider.hpp"
#include "dravin/enrollment/http_client.hpp"
#include "dravin/enrollment/panel_address.hpp"
#include "dravin/enrollment/trust_bundle.hpp"

namespace dravin {

struct EnrollmentResult {
  // The node id the panel assigned.
  std::string NodeId;
  // The enrollment status the panel reported, unchecked; only the join
  // token, should the panel echo it, is replaced.
  std::string Status;
  // The identity directory exactly as the caller gave it.
  std::string IdentityDirectory;
  // Operator trust was fetched, verified and written to trust.json.
  bool Pinned = false;

  std::string ToString() const;
  friend bool operator==(const EnrollmentResult&, const EnrollmentResult&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const EnrollmentResult& r) { return out << r.ToString(); }

class EnrollmentClient {
 public:
  static constexpr std::chrono::days kCertificateValidity{3650};

  inline static constexpr std::string_view kAlreadyEnrolled =
      " already exists: this node is already enrolled (remove the directory to enroll again)";
  inline static constexpr std::string_view kOwnerRequired =
      "an owner is required: pass the passkey credential ids from the panel's command (--controllers)";

  // Enrolls once. `time` dates the certificate; `genesis`, when given,
  // needs at least one controller. A network failure, a time-out, an
  // unreadable success answer or a failed write is a "dravin_internal" or
  // "dravin_timeout" failure naming the cause; whatever this call wrote by
  // then is removed again.
  static boost::asio::awaitable<Result<EnrollmentResult>> EnrollAsync(
      IHttpClient& http, PanelAddress server, std::string joinToken, std::string name, std::string identityDirectory,
      std::string nodeVersion, std::optional<boost::json::value> meta, const TimeProvider& time, StopToken stop,
      std::optional<std::string> genesis, std::optional<std::vector<std::string>> controllers);

  // Fetches the operator-set chain and checks it against `genesis` and the
  // owners; the bundle as received, or the refusal.
  static boost::asio::awaitable<Result<TrustBundle>> FetchTrustAsync(IHttpClient& http, PanelAddress server,
                                                                     std::string joinToken, std::string genesis,
                                                                     std::vector<std::string> controllers,
                                                                     StopToken stop);

  // "refusing to enroll: " + text, as "dravin_proof_invalid".
  static DravinError Refuse(std::string_view text);
};

}  // namespace dravin
