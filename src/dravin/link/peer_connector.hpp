#pragma once
// The dialer side of a peer link. One call is one bounded connection
// attempt: TCP, the knock that lets the agent admit us before any TLS work,
// TLS with the agent's key pinned, and the peer handshake that proves who we
// are and agrees the data plane's session. Retrying, logging and the session
// that runs over the link belong to the caller.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "dravin/core/stop_token.hpp"
#include "dravin/core/time_provider.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/identity/session_credentials.hpp"
#include "dravin/link/tls_frame_transport.hpp"

namespace dravin {

struct PeerSessionInfo {
  // The node id the dialer presented: its own.
  std::string PeerId;
  SessionCredentials Credentials;
  boost::asio::ip::tcp::endpoint Remote;
  // The peer's software version; the dialer does not learn it.
  std::optional<std::string> Version;

  friend bool operator==(const PeerSessionInfo&, const PeerSessionInfo&) = default;

  // "PeerSessionInfo { PeerId = prb-1, Credentials = SessionCredentials { ... },
  // Remote = 127.0.0.1:4000, Version =  }"; the credentials never show
  // their bytes.
  std::string ToString() const;
};

inline std::ostream& operator<<(std::ostream& out, const PeerSessionInfo& info) { return out << info.ToString(); }

struct PeerConnection {
  // Owned by the caller: disposing it closes the TLS stream and the socket.
  std::shared_ptr<TlsFrameTransport> Transport;
  // Always set in what ConnectAsync returns. Optional only because a
  // coroutine's result must have an empty form.
  std::optional<PeerSessionInfo> Info;
};

// The keep-alive settings of a peer socket, applied in this order.
enum class KeepAliveSetting { Enable, IdleTime, Interval, ProbeCount };

struct PeerConnector {
  static constexpr std::chrono::seconds ConnectTimeout{10};
  static constexpr std::chrono::seconds KeepAliveIdle{15};
  static constexpr std::chrono::seconds KeepAliveInterval{5};
  static constexpr int KeepAliveProbes = 3;

  // One connection attempt, bounded by ConnectTimeout from the socket on.
  //   host: an IPv4 or IPv6 literal (connected directly, no SNI), or a name
  //     (resolved by the platform, sent as SNI; dual-stack socket);
  //   agentSpki: the agent's DER SubjectPublicKeyInfo: the TLS pin and the
  //     other half of the knock key;
  //   identity: our TLS key; derives the knock key and signs the proof; it
  //     must outlive the call;
  //   time: bounds the attempt, and the returned transport's writes (its
  //     write time-out), so it must outlive the transport.
  // The deadline and a stop of `cancellation` both end the call with
  // OperationCanceledException; ask `cancellation` which one it was.
  // Failures: SocketException (connect, resolution), TlsAuthenticationException
  // (the agent's key is not the pinned one, or TLS failed), the handshake's
  // failures (PeerHandshake), ArgumentException for a bad port or frame
  // limit. On every failure the socket is closed before the call ends.
  static boost::asio::awaitable<PeerConnection> ConnectAsync(std::string host, std::int32_t port,
                                                             std::vector<std::uint8_t> agentSpki,
                                                             const NodeIdentity& identity, std::string nodeId,
                                                             std::string version, std::int32_t maxFrameBytes,
                                                             TimeProvider& time, StopToken cancellation);

  // Applies the keep-alive settings in order through `set` until one fails;
  // the rest are then skipped, since a platform without one setting lacks
  // the finer ones too. Returns how many were applied.
  using KeepAliveSetter = std::function<boost::system::error_code(KeepAliveSetting, int value)>;
  static std::size_t ApplyKeepAlive(const KeepAliveSetter& set);
  // The same on a socket, best effort.
  static std::size_t ApplyKeepAlive(boost::asio::ip::tcp::socket& socket);

  // Whether a certificate's key is the pinned one: SHA-256 of its
  // SubjectPublicKeyInfo compared in fixed time. Nothing else of the
  // certificate counts.
  static bool MatchesPin(const X509* certificate, std::span<const std::uint8_t, 32> pin);
};

}  // namespace dravin
