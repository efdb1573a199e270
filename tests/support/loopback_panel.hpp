#pragma once
// The panel's side of a node's server link, on loopback, for tests to
// script: the challenge (plain, or with its own ephemeral key signed by a
// server key of the operator set), the check of the node's authentication,
// the verdict, sealed frames both ways, state pushes, notifications,
// acknowledgements, revocation, and every kind of misbehaviour (no
// challenge, a bad proof, a frame that does not open, silence, a close or
// a reset mid-session, a restart on the same port, a kill).
//
// Written from the wire formats alone (docs/protocol.md and the message
// records), so that a misreading on the node's side is not mirrored here:
// signing texts, identifier texts and outbox frames are built and read by
// hand. Only the sealing itself uses the shared link cipher, from the
// panel's end.
//
// Everything is driven from the test thread with blocking calls, each
// bounded by a fixture wait.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "dravin/identity/ephemeral_key.hpp"
#include "dravin/identity/link_cipher.hpp"
#include "dravin/identity/node_identity.hpp"
#include "support/loopback_ws_server.hpp"

namespace dravin::testing {

// How the panel opens a connection.
struct ChallengeScript {
  // Empty: a fresh random nonce.
  std::string Nonce;
  std::int64_t ExpiresAtMs = 1767225600000;
  // Key agreement: the panel makes an ephemeral key and signs it with this
  // server key (the operator set must name it for the node to accept).
  const NodeIdentity* ServerKey = nullptr;
  // Replace what is sent as server_eph / server_sig (a broken proof).
  std::optional<std::string> ServerEphemeralText;
  std::optional<std::string> ServerSignatureText;
  // Replaces the whole params object with this JSON text.
  std::optional<std::string> ParamsJson;
  // Replaces the method name.
  std::string Method = "dravin.challenge";
};

// One frame from the node, opened when it came sealed.
struct PanelFrame {
  bool Text = true;
  bool Sealed = false;
  std::vector<std::uint8_t> Bytes;

  std::string AsText() const { return std::string(Bytes.begin(), Bytes.end()); }
};

// One outbox frame as the panel reads it: channel, identifier text, payload.
struct PanelOutboxFrame {
  std::uint8_t Channel = 0;
  std::string Id;
  std::vector<std::uint8_t> Payload;
  bool Sealed = false;
};

class PanelConnection {
 public:
  using Timeout = std::chrono::milliseconds;

  explicit PanelConnection(std::shared_ptr<WsServerConnection> socket);
  ~PanelConnection();

  WsServerConnection& Socket() noexcept { return *socket_; }
  const std::string& Target() const noexcept { return socket_->Target(); }

  // --- the handshake ---------------------------------------------------------
  bool SendChallenge(const ChallengeScript& script = {});
  const std::string& Nonce() const noexcept { return nonce_; }
  // The node's first message after the challenge, which must be its
  // authentication request; none when nothing came or it is not JSON.
  std::optional<boost::json::object> ReceiveAuth(Timeout timeout = kFixtureWait);
  // The request as it arrived: its frame was text and unsealed.
  bool AuthArrivedPlain() const noexcept { return authPlain_; }
  // Whether the authentication's signature is the node's over the signing
  // text of the mode it chose ("authx" when it sent node_eph).
  bool AuthSignatureValid(std::span<const std::uint8_t> nodeSpki) const;
  // Derives the link cipher when the node sent its ephemeral key (true
  // then), without answering; every later SendJson is sealed.
  bool AgreeKeys();
  // Accepts: derives the link cipher when the node sent its ephemeral key,
  // then answers the request (sealed when `sealVerdict`, else plain).
  bool AcceptAuth(bool sealVerdict = false);
  // Answers the request with an error; `code` none leaves "data" out.
  // Sealed when `sealVerdict` and the keys were agreed (AgreeKeys).
  bool RefuseAuth(std::optional<std::string> code, std::string_view message = "refused", bool sealVerdict = false);
  // From now on the panel plays someone on the path who relays a genuine
  // challenge but holds none of its keys: it derives no cipher (the node's
  // sealed frames reach it unopened, as binary frames) and sends every
  // frame, verdict included, in plain text.
  void AnswerOnlyInPlainText() noexcept { plainOnly_ = true; }
  // The whole handshake and the hello: challenge, authentication (signature
  // checked against `nodeSpki`), acceptance, the hello answered. False at
  // the first step that fails.
  bool Handshake(std::span<const std::uint8_t> nodeSpki, const ChallengeScript& script = {});

  // --- after the handshake -----------------------------------------------
  bool HasCipher() const noexcept { return cipher_ != nullptr; }
  // A text frame, sealed when the cipher is installed.
  bool SendJson(std::string_view json);
  // Unsealed whatever the state.
  bool SendPlainText(std::string_view json);
  bool SendPlainBinary(std::span<const std::uint8_t> bytes);
  // A sealed frame with one bit of its tag flipped.
  bool SendForgedSealed(std::string_view json);
  bool Notify(std::string_view method, std::string_view paramsJson);
  bool Respond(std::int64_t id, std::string_view resultJson);
  bool RespondError(std::int64_t id, std::string_view code, std::string_view message);
  // "dravin.state.sync" with a request id of the panel's own choosing;
  // `docJson` none leaves "doc" out.
  bool PushState(std::int64_t id, std::string_view type, std::int64_t version, std::optional<std::string> docJson);
  // "dravin.outbox.ack".
  bool Ack(const std::vector<std::string>& ids, const std::vector<std::string>& duplicates = {});

  // The next frame from the node. A binary frame is opened when the cipher
  // is installed (a frame that does not open ends the test's hopes: none).
  std::optional<PanelFrame> ReceiveFrame(Timeout timeout = kFixtureWait);
  // The next JSON-RPC message; outbox frames met on the way are kept for
  // TakeOutboxFrames.
  std::optional<boost::json::object> ReceiveMessage(Timeout timeout = kFixtureWait);
  // The next message with this method, skipping others (heartbeats...).
  std::optional<boost::json::object> ReceiveMethod(std::string_view method, Timeout timeout = kFixtureWait);
  // The next response (a message with an id and no method).
  std::optional<boost::json::object> ReceiveResponse(Timeout timeout = kFixtureWait);
  // Outbox frames read so far, then cleared.
  std::vector<PanelOutboxFrame> TakeOutboxFrames();
  // Reads until `count` outbox frames have been collected in all.
  bool CollectOutboxFrames(std::size_t count, Timeout timeout = kFixtureWait);

  // Frames of each form received after the cipher was installed.
  std::size_t SealedFramesReceived() const noexcept { return sealedReceived_; }
  std::size_t PlainFramesAfterCipher() const noexcept { return plainAfterCipher_; }

  bool Close(std::uint16_t code = 1000, std::string_view reason = "bye") { return socket_->Close(code, reason); }
  void Abort() { socket_->Abort(); }

  // The identifier text of 16 bytes, hyphenated, lower case.
  static std::string IdText(std::span<const std::uint8_t, 16> bytes);

 private:
  // The next message `wanted` accepts, skipping others.
  std::optional<boost::json::object> ReceiveWanted(const std::function<bool(const boost::json::object&)>& wanted,
                                                   Timeout timeout);
  bool SendRaw(bool sealed, bool text, std::span<const std::uint8_t> bytes);
  bool SendText(std::string_view json, bool sealed);

  std::shared_ptr<WsServerConnection> socket_;
  std::string nonce_;
  std::optional<EphemeralKey> ephemeral_;
  std::unique_ptr<LinkCipher> cipher_;
  std::optional<boost::json::object> auth_;
  bool authPlain_ = false;
  bool plainOnly_ = false;
  std::vector<PanelOutboxFrame> outbox_;
  std::size_t sealedReceived_ = 0;
  std::size_t plainAfterCipher_ = 0;

 public:
  // The signatures of the handshake, decoded, for a search of the node's
  // log: the panel's over its ephemeral key in the last challenge (empty
  // in the plain mode or with a scripted server_sig), and the node's in
  // its authentication request (empty before ReceiveAuth, or when it
  // carried none that decodes).
  const std::vector<std::uint8_t>& ServerSignatureSent() const noexcept { return serverSignature_; }
  std::vector<std::uint8_t> AuthSignatureReceived() const;
  // The 64 bytes of link keys both ends derived; none without a cipher.
  std::optional<SecretBytes> LinkKeys() const;

 private:
  std::vector<std::uint8_t> serverSignature_;
};

struct LoopbackPanelOptions {
  // wss with the shared test certificate (trusted through TrustedCaPem).
  bool Tls = false;
  std::uint16_t Port = 0;
};

class LoopbackPanel {
 public:
  using Timeout = std::chrono::milliseconds;

  explicit LoopbackPanel(LoopbackPanelOptions options = {});
  ~LoopbackPanel();

  // The panel's address as a node is configured with it: http or https,
  // loopback, its port, and `pathAndQuery` (the node replaces the path).
  std::string Address(std::string_view pathAndQuery = "/console") const;
  std::uint16_t Port() const noexcept { return port_; }

  std::shared_ptr<PanelConnection> Accept(Timeout timeout = kFixtureWait);
  // Targets of every upgrade request so far (since the last start).
  std::vector<std::string> Targets() const;

  // Stops listening and cuts every connection (connects are then refused).
  void Stop();
  // Listens again on the same port.
  void Start();
  void Restart() {
    Stop();
    Start();
  }

  // The root that the node must trust for the wss panel.
  static std::string TrustedCaPem();

 private:
  LoopbackPanelOptions options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<LoopbackWsServer> server_;

 public:
  // The panel dies as a killed process would: every connection it handed
  // out is reset (no close frame, no FIN), any other is closed, and it
  // stops listening. Start brings it back on the same port.
  void Kill();

 private:
  std::vector<std::weak_ptr<PanelConnection>> handedOut_;
};

}  // namespace dravin::testing
