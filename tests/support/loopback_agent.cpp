/*
 * Plays the agent's end of a connection so that tests can run a probe against it. A socket goes
 * from StartSession to an AgentSession, which reads the knock, does TLS, sends a challenge and
 * checks the signed request with its own AgentHandshakeLogic; the options can make it misbehave at
 * the challenge or the answer. The handshake's record is queued whether it succeeded or not. An
 * established connection then goes to OnEstablished or, without one, becomes a link whose frames
 * collect in an inbox. Sessions run on the agent's thread, while tests wait on condition variables
 * for records, counts and frames.
 */
#include "support/loopback_agent.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "dravin/core/base64.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/ecdsa_signature.hpp"
#include "dravin/identity/signing_texts.hpp"
#include "support/loopback_connection.hpp"

namespace dravin::testing {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Errors come back as the first tuple element instead of being thrown, so each step of the
// handshake can note how it ended before it returns.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kKnockBytes = 32;
constexpr std::int64_t kKnockStepMs = 30000;
// Far above any handshake message; a header over it ends the connection.
constexpr std::uint32_t kMaxFrame = 16 * 1024 * 1024;

Bytes Concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<std::string> StringMember(const json::object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

}  // namespace

// --- wire pieces ------------------------------------------------------------------

Bytes AgentWire::Frame(std::uint8_t kind, std::string_view payload) {
  // The length is little-endian and counts the payload alone, not the five header bytes: 300 bytes
  // of payload start with 2C 01 00 00, then the kind.
  const auto length = static_cast<std::uint32_t>(payload.size());
  Bytes frame(5 + payload.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(length >> (8 * i));
  frame[4] = kind;
  std::copy(payload.begin(), payload.end(), frame.begin() + 5);
  return frame;
}

std::string AgentWire::SessionIdHex(std::span<const std::uint8_t> sessionId) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : sessionId) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// --- handshake logic -----------------------------------------------------------------

AgentHandshakeLogic::AgentHandshakeLogic(const TestCertificate& identity, Bytes probeSpki)
    : agentSpki_(identity.SpkiDer), probeSpki_(std::move(probeSpki)) {
  // The knock key: HKDF-SHA256 over the raw ECDH secret, no salt, info =
  // label, then both public keys, the smaller (bytewise) first.
  const NodeIdentity key = NodeIdentity::FromPkcs8(identity.PrivateKeyDer);
  const SecretBytes secret = key.SharedSecret(probeSpki_);
  // Ordering by content instead of by role lets both ends build the same info. Equal keys count as
  // agent first, where the order makes no difference.
  const bool agentFirst = !std::lexicographical_compare(probeSpki_.begin(), probeSpki_.end(), agentSpki_.begin(),
                                                        agentSpki_.end());
  const Bytes info = Concat({AsBytes(SigningTexts::KnockLabel), agentFirst ? agentSpki_ : probeSpki_,
                             agentFirst ? probeSpki_ : agentSpki_});
  knockKey_ = Crypto::HkdfSha256(secret.View(), {}, info, 32);
}

// A token is 16 bytes of the sender's choice followed by the first 16 bytes of an HMAC over the
// time step and those bytes. The step has to be that of the given time: 65000 ms is step 2, which
// lasts from 60000 to 89999.
bool AgentHandshakeLogic::KnockIsFresh(std::span<const std::uint8_t> knock, std::int64_t unixTimeMs) {
  if (knock.size() != kKnockBytes) return false;
  const std::uint64_t step = static_cast<std::uint64_t>(unixTimeMs / kKnockStepMs);
  std::array<std::uint8_t, 24> message{};
  // The step goes in big-endian, unlike the frame lengths; the token's own 16 bytes fill the rest
  // of the 24.
  for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(step >> (56 - 8 * i));
  std::copy_n(knock.begin(), 16, message.begin() + 8);
  const auto mac = Crypto::HmacSha256(knockKey_.View(), message);
  if (!Crypto::FixedTimeEquals(std::span(mac).first(16), knock.subspan(16, 16))) return false;
  // Reached only after the MAC matched, so the set holds valid tokens alone. A repeated token is
  // not inserted again and comes back as false.
  return seenKnocks_.insert(Bytes(knock.begin(), knock.end())).second;
}

// Has to run before CheckAuth, which needs the nonce and the ephemeral key made here. A second
// call replaces both, so a request that answers the earlier challenge no longer verifies.
std::string AgentHandshakeLogic::MakeChallenge() {
  nonce_.assign(32, 0);
  Crypto::RandomBytes(nonce_);
  ephemeral_.emplace(EphemeralKey::Create());
  // Both texts are kept exactly as sent, because the probe's signature covers the base64 text and
  // not the decoded bytes.
  nonceText_ = Base64::Encode(nonce_);
  ecdhPubText_ = Base64::Encode(ephemeral_->Spki());
  json::object params{{"nonce", nonceText_}, {"ecdh_pub", ecdhPubText_}};
  json::object message{{"jsonrpc", "2.0"}, {"method", "dravin.peer.challenge"}, {"params", std::move(params)}};
  return json::serialize(message);
}

// Fills the outcome as far as the request allows and does not throw for bad JSON or an unusable
// key. Without a Request the message lacked a needed field; the method is only noted, not checked.
AgentHandshakeLogic::AuthOutcome AgentHandshakeLogic::CheckAuth(std::string_view requestJson) const {
  AuthOutcome outcome;
  json::value parsed;
  try {
    parsed = json::parse(requestJson);
  } catch (const std::exception&) {
    return outcome;
  }
  if (!parsed.is_object()) return outcome;
  const json::object& message = parsed.as_object();
  AgentAuthRequest request;
  if (const auto* id = message.if_contains("id"); id != nullptr && id->is_int64()) request.Id = id->as_int64();
  request.Method = StringMember(message, "method").value_or("");
  const auto* params = message.if_contains("params");
  if (params == nullptr || !params->is_object()) return outcome;
  const json::object& fields = params->as_object();
  const auto peerId = StringMember(fields, "peer_id");
  const auto ecdhPub = StringMember(fields, "ecdh_pub");
  const auto signature = StringMember(fields, "signature");
  if (!peerId || !ecdhPub || !signature) return outcome;
  request.PeerId = *peerId;
  request.EcdhPub = *ecdhPub;
  request.Signature = *signature;
  // Presence and value are noted apart: a version sent as a number sets VersionPresent but leaves
  // Version untouched.
  if (const auto* version = fields.if_contains("version"); version != nullptr) {
    request.VersionPresent = true;
    if (version->is_string()) request.Version = std::string(version->as_string());
  }
  // Set before the cryptographic checks, so a well-formed request stays readable when its
  // signature or key turns out bad.
  outcome.Request = request;
  if (!ephemeral_) return outcome;

  // The signed text: prefix, purpose, then peer id, our nonce, the probe's
  // key and our key, as texts, each after the separator.
  const char sep = SigningTexts::Separator;
  const std::string signedText = std::string(SigningTexts::Prefix) + std::string(SigningTexts::PurposePeer) + sep +
                                 request.PeerId + sep + nonceText_ + sep + request.EcdhPub + sep + ecdhPubText_;
  const auto signatureBytes = Base64::Decode(request.Signature);
  // A bad signature does not stop the key derivation below, so credentials may exist beside
  // SignatureValid == false. Callers have to check both.
  outcome.SignatureValid =
      signatureBytes && EcdsaSignature::VerifyP1363(probeSpki_, AsBytes(signedText), *signatureBytes);

  const auto probeEphemeral = Base64::Decode(request.EcdhPub);
  if (!probeEphemeral) return outcome;
  try {
    // HKDF-SHA256 over the raw ECDH secret of the two ephemeral keys; salt
    // the nonce's bytes; info = label, SHA-256 of the probe's key, SHA-256
    // of ours; 8 bytes of session id, then 32 of key.
    const SecretBytes secret = ephemeral_->SharedSecret(*probeEphemeral);
    // The hashes are taken over the decoded keys, whereas the signed text above holds their base64
    // form.
    const auto probeHash = Crypto::Sha256(*probeEphemeral);
    const auto agentHash = Crypto::Sha256(ephemeral_->Spki());
    const Bytes info = Concat({AsBytes(SigningTexts::SessionLabel), probeHash, agentHash});
    const SecretBytes okm = Crypto::HkdfSha256(secret.View(), nonce_, info, 40);
    outcome.Credentials.emplace(okm.Slice(0, 8), okm.Slice(8, 32));
  } catch (const std::exception&) {
    // An unusable key: no session.
  }
  return outcome;
}

// An absent id is answered with null, which is what JSON-RPC asks for when the request's id could
// not be read.
std::string AgentHandshakeLogic::ResultJson(std::optional<std::int64_t> id, std::string_view sessionId) {
  json::object message{{"jsonrpc", "2.0"}};
  message["id"] = id ? json::value(*id) : json::value(nullptr);
  message["result"] = json::object{{"session_id", sessionId}};
  return json::serialize(message);
}

std::string AgentHandshakeLogic::ErrorJson(std::optional<std::int64_t> id, const std::optional<std::string>& code,
                                           std::string_view text) {
  // The numeric code is the same for each refusal; the one that tells them apart is the string in
  // data, left out altogether when no code is given.
  json::object error{{"code", -32000}, {"message", text}};
  if (code) error["data"] = json::object{{"code", *code}};
  json::object message{{"jsonrpc", "2.0"}};
  message["id"] = id ? json::value(*id) : json::value(nullptr);
  message["error"] = std::move(error);
  return json::serialize(message);
}

// --- connection plumbing -------------------------------------------------------------

namespace detail {

// The part of a session that the link state and the server core know, which keeps the coroutine
// class private to the code below.
class AgentSessionBase {
 public:
  virtual ~AgentSessionBase() = default;
  virtual void Stop() = 0;
};

// Shared between the session, which changes it through Update, and a HeldAgentLink, which reads it
// under the mutex from the test's thread.
struct AgentLinkState : ConnectionState<AgentSessionBase> {
  using ConnectionState::ConnectionState;

  std::deque<HeldAgentLink::Frame> Inbox;
  // Set once an established link stops delivering frames. Ended is also set after a failed
  // handshake, so it can't stand in for this.
  bool ProbeEnded = false;
};

}  // namespace detail

using detail::AgentLinkState;
using detail::AgentSessionBase;

struct LoopbackAgent::Impl {
  // PresentedCertificate replaces the certificate in TLS only. The knock key still comes from
  // Certificate, so a probe can knock correctly and then meet a certificate it did not expect.
  explicit Impl(LoopbackAgentOptions opts)
      : options(std::move(opts)),
        ssl(MakeServerContext(options.PresentedCertificate.value_or(options.Certificate))),
        knockKey(KnockKeyOf(options)),
        core(options.BindAddress) {
    // Ask for a client certificate without requiring one, to see whether the
    // probe offers any.
    SSL_CTX_set_verify(ssl.native_handle(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }

  void StartSession(tcp::socket socket);

  void Record(AgentHandshake record) {
    {
      std::lock_guard lock(recordsMutex);
      records.push_back(std::move(record));
    }
    recordsChanged.notify_all();
  }

  // Counted as soon as TLS completes, well before the record is queued. With a silent challenge
  // the record waits until the probe leaves, but this count already shows that TLS was reached.
  void CountTls() {
    {
      std::lock_guard lock(recordsMutex);
      ++tlsHandshakes;
    }
    recordsChanged.notify_all();
  }

  // Without a TimeProvider the system clock is used; with one, a test decides which knock step is
  // current.
  std::int64_t NowMs() const {
    TimeProvider& time = options.Time != nullptr ? *options.Time : TimeProvider::System();
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.UtcNow().time_since_epoch()).count();
  }

  static Bytes KnockKeyOf(const LoopbackAgentOptions& options) {
    const AgentHandshakeLogic logic(options.Certificate, options.ProbeSpki);
    return {logic.KnockKey().begin(), logic.KnockKey().end()};
  }

  // Has to stay ahead of ssl, knockKey and core: members are initialized in the order of
  // declaration, and those three read the options.
  const LoopbackAgentOptions options;
  asio::ssl::context ssl;
  const Bytes knockKey;
  // Tokens admitted so far, by any connection; the agent's thread only.
  std::set<Bytes> admittedKnocks;
  detail::LoopbackServerCore<HeldAgentLink, AgentLinkState, AgentSessionBase> core;

  std::mutex recordsMutex;
  std::condition_variable recordsChanged;
  std::deque<AgentHandshake> records;
  std::size_t tlsHandshakes = 0;
};

namespace {

using Stream = asio::ssl::stream<tcp::socket>;

class AgentSession final : public AgentSessionBase, public std::enable_shared_from_this<AgentSession> {
 public:
  AgentSession(LoopbackAgent::Impl& agent, std::shared_ptr<AgentLinkState> state, tcp::socket socket)
      : agent_(agent),
        state_(std::move(state)),
        stream_(std::make_unique<Stream>(std::move(socket), agent.ssl)),
        logic_(agent.options.Certificate, agent.options.ProbeSpki) {}

  // The shared_ptr is taken by value so that the coroutine frame keeps the session alive across
  // each suspension.
  static asio::awaitable<void> Run(std::shared_ptr<AgentSession> self) {
    AgentHandshake record;
    bool established = false;
    try {
      established = co_await self->Handshake(record);
    } catch (...) {
      // A fixture failure shows as the connection ending.
    }
    // Queued as a copy, since the record is still read below, and before the link is handed on, so
    // a test that holds the link finds the record already there.
    self->agent_.Record(record);
    if (!established) {
      self->Stop();
      self->state_->Update([&] { self->state_->Ended = true; });
      co_return;
    }
    if (self->agent_.options.OnEstablished) {
      // The stream leaves the session here, so stream_ is null from now on. Nothing is published
      // either: with OnEstablished set, NextLink does not yield this connection.
      AgentLink link{std::move(self->stream_), *record.Credentials, record.Request->PeerId, record.Request->Version};
      self->agent_.options.OnEstablished(std::move(link));
      co_return;
    }
    // Published before the first frame is read, so a test can take the link while the probe is
    // still quiet.
    self->agent_.core.Publish(self->state_);
    try {
      co_await self->Hold();
    } catch (...) {
    }
    self->Stop();
    self->state_->Update([&] {
      self->state_->ProbeEnded = true;
      self->state_->Ended = true;
    });
  }

  void Stop() override {
    // Null once the stream went to OnEstablished, whose receiver then owns the connection.
    if (!stream_) return;
    boost::system::error_code ignored;
    // Closing the socket makes pending reads and writes fail, which is what ends a Drain or Hold
    // that is still waiting.
    stream_->lowest_layer().close(ignored);
  }

 private:
  asio::awaitable<bool> Handshake(AgentHandshake& record) {
    const auto& options = agent_.options;
    record.Knock.assign(kKnockBytes, 0);
    // Read from the plain socket beneath the TLS stream, and exactly 32 bytes, so that the TLS
    // handshake finds its first byte still unread.
    if (auto [ec, n] = co_await asio::async_read(stream_->next_layer(), asio::buffer(record.Knock), kUse); ec) {
      // A probe that hangs up early leaves the bytes that did arrive in the record, with
      // KnockAccepted still unset.
      record.Knock.resize(n);
      co_return false;
    }
    // logic_ is new for each connection, so its own memory can't spot a token replayed on another
    // one; the agent-wide set does. The order matters: a token that fails the first check is not
    // remembered.
    record.KnockAccepted =
        logic_.KnockIsFresh(record.Knock, agent_.NowMs()) && agent_.admittedKnocks.insert(record.Knock).second;
    if (!record.KnockAccepted) {
      record.Outcome = AgentHandshake::End::KnockRefused;
      co_return false;
    }

    if (auto [ec] = co_await stream_->async_handshake(asio::ssl::stream_base::server, kUse); ec) {
      record.Outcome = AgentHandshake::End::TlsFailed;
      co_return false;
    }
    agent_.CountTls();
    SSL* ssl = stream_->native_handle();
    // Null when the probe sent no server name, which leaves the record's field as it was.
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) record.ServerName = name;
    record.ClientCertificate = SSL_get0_peer_certificate(ssl) != nullptr;

    // Only Send goes on to the request. The other cases end here as Misbehaved, and those that
    // drain leave it to the probe to hang up.
    switch (options.Challenge) {
      case AgentChallenge::Send: {
        const std::string challenge = logic_.MakeChallenge();
        record.Nonce = logic_.NonceText();
        record.EcdhPub = logic_.EcdhPubText();
        if (!co_await Write(AgentWire::TextFrame(challenge))) co_return false;
        break;
      }
      case AgentChallenge::Silent:
        record.Outcome = AgentHandshake::End::Misbehaved;
        co_await Drain();
        co_return false;
      // Returns without draining, so Run closes the socket at once, with no TLS shutdown before
      // it.
      case AgentChallenge::Close:
        record.Outcome = AgentHandshake::End::Misbehaved;
        co_return false;
      case AgentChallenge::Replace:
        record.Outcome = AgentHandshake::End::Misbehaved;
        co_await Write(options.ChallengeReplacement);
        co_await Drain();
        co_return false;
    }

    auto request = co_await ReadFrame();
    // A probe that leaves without answering keeps the record's initial Outcome, but its nonce and
    // key are already noted.
    if (!request) co_return false;
    record.RequestKind = request->Kind;
    record.RequestText.assign(request->Payload.begin(), request->Payload.end());
    auto checked = logic_.CheckAuth(record.RequestText);
    record.Request = checked.Request;
    record.SignatureValid = checked.SignatureValid;
    record.Credentials = checked.Credentials;
    const std::optional<std::int64_t> id = checked.Request ? checked.Request->Id : std::nullopt;

    // One refusal covers a wrong frame kind, a malformed request, a bad signature and an ephemeral
    // key that gave no credentials. Request, SignatureValid and Credentials in the record tell
    // them apart.
    if (request->Kind != AgentWire::TextKind || !checked.Request || !checked.SignatureValid || !checked.Credentials) {
      record.Outcome = AgentHandshake::End::SignatureRefused;
      co_await Write(AgentWire::TextFrame(
          AgentHandshakeLogic::ErrorJson(id, std::string("dravin_unauthorized"), "peer authentication refused")));
      co_await Drain();
      co_return false;
    }

    const std::string rightId = AgentWire::SessionIdHex(checked.Credentials->SessionId());
    // Set ahead of the switch so that each exit below carries it, apart from a correct answer that
    // was written in full.
    record.Outcome = AgentHandshake::End::Misbehaved;
    switch (options.Answer) {
      case AgentAnswer::Correct:
        if (!co_await Write(AgentWire::TextFrame(AgentHandshakeLogic::ResultJson(id, rightId)))) co_return false;
        record.Outcome = AgentHandshake::End::Established;
        co_return true;
      case AgentAnswer::WrongSessionId: {
        std::string spoiled;
        if (options.SpoilSessionId) {
          spoiled = options.SpoilSessionId(rightId);
        } else {
          spoiled = rightId;
          // Keeps the length and changes each character: 0 becomes 1 and anything else becomes 0,
          // so 0a1f turns into 1000.
          std::transform(spoiled.begin(), spoiled.end(), spoiled.begin(),
                         [](char c) { return c == '0' ? '1' : '0'; });
        }
        co_await Write(AgentWire::TextFrame(AgentHandshakeLogic::ResultJson(id, spoiled)));
        break;
      }
      case AgentAnswer::Error:
        co_await Write(AgentWire::TextFrame(AgentHandshakeLogic::ErrorJson(id, options.ErrorCode, "refused")));
        break;
      case AgentAnswer::Replace:
        co_await Write(options.AnswerReplacement);
        break;
      case AgentAnswer::Silent:
        break;
      case AgentAnswer::Close:
        co_return false;
    }
    co_await Drain();
    co_return false;
  }

  // Takes the bytes by value so that the buffer lives in the coroutine frame until the write has
  // finished.
  asio::awaitable<bool> Write(Bytes bytes) {
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(bytes), kUse);
    co_return !ec;
  }

  asio::awaitable<std::optional<HeldAgentLink::Frame>> ReadFrame() {
    std::array<std::uint8_t, 5> header{};
    if (auto [ec, n] = co_await asio::async_read(*stream_, asio::buffer(header), kUse); ec) co_return std::nullopt;
    // Little-endian, as Frame writes it: 2C 01 00 00 is 300. The last byte is widened first,
    // because shifting it by 24 as an int could reach the sign bit.
    const std::uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    // Checked before the resize, so a huge claimed length allocates nothing. Zero is fine and
    // gives a frame with an empty payload.
    if (length > kMaxFrame) co_return std::nullopt;
    HeldAgentLink::Frame frame;
    frame.Kind = header[4];
    frame.Payload.resize(length);
    if (auto [ec, n] = co_await asio::async_read(*stream_, asio::buffer(frame.Payload), kUse); ec) {
      co_return std::nullopt;
    }
    co_return frame;
  }

  // Reads and drops until the probe goes (or the agent stops).
  asio::awaitable<void> Drain() {
    std::array<std::uint8_t, 4096> chunk{};
    for (;;) {
      // The data is of no interest; reading is how the session notices that the probe has closed.
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(chunk), kUse);
      if (ec) co_return;
    }
  }

  asio::awaitable<void> Hold() {
    for (;;) {
      auto frame = co_await ReadFrame();
      // An oversized header ends the link just as a closed connection does, since ReadFrame
      // returns nothing for either.
      if (!frame) co_return;
      state_->Update([&] { state_->Inbox.push_back(std::move(*frame)); });
    }
  }

  // A plain reference: the agent has to outlive its sessions, which is why its destructor shuts
  // the core down first.
  LoopbackAgent::Impl& agent_;
  const std::shared_ptr<AgentLinkState> state_;
  // Held by pointer so that it can be moved out to an AgentLink, with null marking that it is
  // gone.
  std::unique_ptr<Stream> stream_;
  // This connection's challenge: each connection has its own.
  AgentHandshakeLogic logic_;
};

}  // namespace

void LoopbackAgent::Impl::StartSession(tcp::socket socket) {
  auto state = std::make_shared<AgentLinkState>(core.Context().get_executor());
  // Has to come before the launch, which moves the socket away.
  core.Register(state, socket);
  core.Launch(state, std::make_shared<AgentSession>(*this, state, std::move(socket)));
}

HeldAgentLink::HeldAgentLink(std::shared_ptr<detail::AgentLinkState> state) : state_(std::move(state)) {}

HeldAgentLink::~HeldAgentLink() = default;

std::optional<HeldAgentLink::Frame> HeldAgentLink::Receive(Timeout timeout) {
  std::unique_lock lock(state_->Mutex);
  // Wakes for an ended connection too, so a test does not sit out the whole timeout once no more
  // frames can come.
  state_->Changed.wait_for(lock, timeout, [&] { return !state_->Inbox.empty() || state_->Ended || !state_->Reachable; });
  // The inbox decides, not Ended: frames that arrived before the connection closed are still
  // handed out, oldest first. Nothing is returned on a timeout or once a finished link is empty.
  if (state_->Inbox.empty()) return std::nullopt;
  Frame frame = std::move(state_->Inbox.front());
  state_->Inbox.pop_front();
  return frame;
}

bool HeldAgentLink::WaitForProbeClose(Timeout timeout) {
  std::unique_lock lock(state_->Mutex);
  // True at once if the link has already ended, false when the timeout passes first.
  return state_->Changed.wait_for(lock, timeout, [&] { return state_->ProbeEnded; });
}

LoopbackAgent::LoopbackAgent(LoopbackAgentOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // Started only after Impl is complete, as a connection may come in right away. The raw pointer
  // holds because the destructor calls Shutdown before impl_ is released.
  impl_->core.Start([impl = impl_.get()](tcp::socket socket) { impl->StartSession(std::move(socket)); });
}

LoopbackAgent::~LoopbackAgent() { impl_->core.Shutdown(); }

std::uint16_t LoopbackAgent::Port() const noexcept { return impl_->core.Local().port(); }

const CertBytes& LoopbackAgent::Spki() const noexcept { return impl_->options.Certificate.SpkiDer; }

std::vector<std::uint8_t> LoopbackAgent::KnockKey() const { return impl_->knockKey; }

std::optional<AgentHandshake> LoopbackAgent::NextHandshake(Timeout timeout) {
  std::unique_lock lock(impl_->recordsMutex);
  // Failed handshakes are handed out as well, in the order they ended and each one once. A
  // connection still in its handshake has no record yet.
  if (!impl_->recordsChanged.wait_for(lock, timeout, [&] { return !impl_->records.empty(); })) return std::nullopt;
  AgentHandshake record = std::move(impl_->records.front());
  impl_->records.pop_front();
  return record;
}

bool LoopbackAgent::WaitForTlsHandshakes(std::size_t count, Timeout timeout) {
  std::unique_lock lock(impl_->recordsMutex);
  // The count runs from the agent's start and does not go down, so a test waits for a total, not
  // for so many more.
  return impl_->recordsChanged.wait_for(lock, timeout, [&] { return impl_->tlsHandshakes >= count; });
}

std::shared_ptr<HeldAgentLink> LoopbackAgent::NextLink(Timeout timeout) { return impl_->core.Accept(timeout); }

}  // namespace dravin::testing
