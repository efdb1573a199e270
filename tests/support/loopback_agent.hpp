#pragma once
// A loopback agent: the listening side of a peer link, written from the
// wire formats alone (knock, TLS, 5-byte frames, the two handshake
// messages) so that a misreading on the dialing side is not mirrored here.
//
// This is its handshake side. Each connection: 32 knock bytes on plain TCP,
// checked as a fresh token for the knock key the agent derives itself; TLS
// with the agent's P-256 certificate; the challenge; the probe's
// authentication, its signature checked against the probe's TLS key; the
// agent's own session derivation and its answer. An authenticated link is
// then handed to `OnEstablished` (what later grows the agent into a full
// one), or held and its frames recorded for the test.
//
// The decisions are plain code (AgentHandshakeLogic) and can be driven
// without sockets. Every option after the defaults makes the agent
// misbehave in one way.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "dravin/core/time_provider.hpp"
#include "dravin/identity/ephemeral_key.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/identity/session_credentials.hpp"
#include "support/loopback_io_thread.hpp"
#include "support/test_certificates.hpp"

namespace dravin::testing {

// --- wire pieces, from the formats --------------------------------------------

struct AgentWire {
  static constexpr std::uint8_t TextKind = 0;
  static constexpr std::uint8_t BinaryKind = 1;

  // A frame as it goes on the TLS stream: length (4 bytes, little-endian),
  // kind, payload.
  static std::vector<std::uint8_t> Frame(std::uint8_t kind, std::string_view payload);
  static std::vector<std::uint8_t> TextFrame(std::string_view json) { return Frame(TextKind, json); }

  // 16 lower-case hex digits of a session id.
  static std::string SessionIdHex(std::span<const std::uint8_t> sessionId);
};

// What the agent read from one "dravin.peer.auth" request.
struct AgentAuthRequest {
  std::optional<std::int64_t> Id;
  std::string Method;
  std::string PeerId;
  std::string EcdhPub;
  std::string Signature;
  // Null in the request: none. Absent: the member was missing.
  std::optional<std::string> Version;
  bool VersionPresent = false;
};

// The agent's side of the handshake without I/O.
class AgentHandshakeLogic {
 public:
  // `identity`: the agent's certificate and key; `probeSpki`: the probe's TLS
  // public key, which the knock and the signature must match.
  AgentHandshakeLogic(const TestCertificate& identity, std::vector<std::uint8_t> probeSpki);

  // True for the token of the current 30-second step under the knock key
  // that the agent derives from its key and the probe's; a token accepted
  // once is refused after (a replay).
  bool KnockIsFresh(std::span<const std::uint8_t> knock, std::int64_t unixTimeMs);
  std::span<const std::uint8_t> KnockKey() const noexcept { return knockKey_.View(); }

  // A fresh nonce and ephemeral key, written as the challenge notification.
  std::string MakeChallenge();
  const std::string& NonceText() const noexcept { return nonceText_; }
  const std::string& EcdhPubText() const noexcept { return ecdhPubText_; }

  struct AuthOutcome {
    // None when the text is not a readable auth request.
    std::optional<AgentAuthRequest> Request;
    bool SignatureValid = false;
    // Derived when the probe's ephemeral key is usable.
    std::optional<SessionCredentials> Credentials;
  };
  // Reads the request, checks its signature, derives the session.
  AuthOutcome CheckAuth(std::string_view requestJson) const;

  static std::string ResultJson(std::optional<std::int64_t> id, std::string_view sessionId);
  // An error answer; no code: an error without a data object.
  static std::string ErrorJson(std::optional<std::int64_t> id, const std::optional<std::string>& code,
                               std::string_view message);

 private:
  std::vector<std::uint8_t> agentSpki_;
  std::vector<std::uint8_t> probeSpki_;
  SecretBytes knockKey_;
  std::set<std::vector<std::uint8_t>> seenKnocks_;
  std::optional<EphemeralKey> ephemeral_;
  std::vector<std::uint8_t> nonce_;
  std::string nonceText_;
  std::string ecdhPubText_;
};

// --- the agent -------------------------------------------------------------------

enum class AgentChallenge {
  Send,
  Silent,   // says nothing after TLS, holds the connection
  Close,    // closes right after TLS
  Replace,  // writes LoopbackAgentOptions::ChallengeReplacement instead
};

enum class AgentAnswer {
  Correct,
  WrongSessionId,  // LoopbackAgentOptions::SpoilSessionId of the right id
  Error,           // an error answer with LoopbackAgentOptions::ErrorCode
  Replace,         // writes LoopbackAgentOptions::AnswerReplacement instead
  Silent,          // reads the request, never answers
  Close,           // reads the request, closes
};

// An authenticated link as the agent hands it on: its TLS stream (on the
// agent's thread), the session it agreed and who the probe said it is.
struct AgentLink {
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> Stream;
  SessionCredentials Credentials;
  std::string PeerId;
  std::optional<std::string> Version;
};

struct LoopbackAgentOptions {
  // The agent's identity: the key the probe pins and the agent's half of the
  // knock key.
  TestCertificate Certificate = TestPki::Shared().SelfSignedLeaf;
  // Presented in TLS in place of Certificate: a certificate of another key.
  std::optional<TestCertificate> PresentedCertificate;
  // The probe's TLS public key (DER SubjectPublicKeyInfo).
  std::vector<std::uint8_t> ProbeSpki;
  // "127.0.0.1" or "::1".
  std::string BindAddress = "127.0.0.1";
  // The agent's clock for the knock's time step; the system's when null.
  TimeProvider* Time = nullptr;

  AgentChallenge Challenge = AgentChallenge::Send;
  AgentAnswer Answer = AgentAnswer::Correct;
  std::vector<std::uint8_t> ChallengeReplacement;
  std::vector<std::uint8_t> AnswerReplacement;
  std::function<std::string(const std::string& rightId)> SpoilSessionId;
  std::optional<std::string> ErrorCode = std::string("dravin_unauthorized");

  // Takes over each authenticated link, on the agent's thread. Unset: the
  // agent holds the link and records the frames it receives.
  std::function<void(AgentLink)> OnEstablished;
};

// What the agent saw of one connection, once its handshake is over.
struct AgentHandshake {
  enum class End {
    KnockRefused,      // closed before any TLS byte
    TlsFailed,         // the TLS handshake did not complete
    ClosedByProbe,     // the probe went away before the handshake was over
    Misbehaved,        // stopped where the options said
    SignatureRefused,  // answered with an error: the proof did not verify
    Established,
  };
  End Outcome = End::ClosedByProbe;
  std::vector<std::uint8_t> Knock;
  bool KnockAccepted = false;
  // SNI the probe sent, if any; whether it offered a client certificate.
  std::optional<std::string> ServerName;
  bool ClientCertificate = false;
  // The challenge texts sent.
  std::string Nonce;
  std::string EcdhPub;
  // The first frame after TLS, as received (kind and payload).
  std::optional<std::uint8_t> RequestKind;
  std::string RequestText;
  std::optional<AgentAuthRequest> Request;
  bool SignatureValid = false;
  std::optional<SessionCredentials> Credentials;
};

namespace detail {
struct AgentLinkState;
}  // namespace detail

// A link the agent holds after the handshake. Safe from any thread.
class HeldAgentLink {
 public:
  using Timeout = std::chrono::milliseconds;
  struct Frame {
    std::uint8_t Kind = 0;
    std::vector<std::uint8_t> Payload;
  };

  explicit HeldAgentLink(std::shared_ptr<detail::AgentLinkState> state);
  ~HeldAgentLink();

  std::optional<Frame> Receive(Timeout timeout = kFixtureWait);
  // True once the probe ended the connection.
  bool WaitForProbeClose(Timeout timeout = kFixtureWait);

 private:
  std::shared_ptr<detail::AgentLinkState> state_;
};

class LoopbackAgent {
 public:
  using Timeout = std::chrono::milliseconds;

  explicit LoopbackAgent(LoopbackAgentOptions options);
  ~LoopbackAgent();
  LoopbackAgent(const LoopbackAgent&) = delete;
  LoopbackAgent& operator=(const LoopbackAgent&) = delete;

  std::uint16_t Port() const noexcept;
  // The key the probe pins: the identity certificate's SubjectPublicKeyInfo.
  const CertBytes& Spki() const noexcept;
  // The knock key as the agent derived it.
  std::vector<std::uint8_t> KnockKey() const;

  // The record of the next connection whose handshake is over, in the order
  // they end; none when none ended in time.
  std::optional<AgentHandshake> NextHandshake(Timeout timeout = kFixtureWait);
  // True once `count` connections in all completed their TLS handshake.
  bool WaitForTlsHandshakes(std::size_t count, Timeout timeout = kFixtureWait);
  // The next link the agent holds after an established handshake.
  std::shared_ptr<HeldAgentLink> NextLink(Timeout timeout = kFixtureWait);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravin::testing
