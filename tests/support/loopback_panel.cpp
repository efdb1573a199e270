#include "support/loopback_panel.hpp"

#include <openssl/rand.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "dravin/core/base64.hpp"
#include "dravin/identity/ecdsa_signature.hpp"

namespace dravin::testing {
namespace {

namespace json = boost::json;

// The low end of the kernel's range of ephemeral ports; 0 when unknown.
unsigned EphemeralLow() {
  // The file holds the low and the high end of the range, such as "32768 60999"; only the first is
  // read. A missing or unreadable file leaves 0.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  return range >> low ? low : 0;
}

// The wire's fixed texts, as the protocol document gives them.
constexpr std::string_view kPrefix = "dravin-1|";
constexpr char kSeparator = '|';

// Builds the exact text that gets signed: SigningText("auth", {"n1", "abc"}) gives
// "dravin-1|auth|n1|abc". The purpose is part of it, so a signature made for one step doesn't
// verify for another.
std::string SigningText(std::string_view purpose, std::initializer_list<std::string_view> parts) {
  std::string text(kPrefix);
  text += purpose;
  text += kSeparator;
  bool firstPart = true;
  for (const std::string_view part : parts) {
    if (!firstPart) text += kSeparator;
    text += part;
    firstPart = false;
  }
  return text;
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string RandomNonce() {
  // 18 bytes are a multiple of three, so they encode to 24 characters with no padding.
  std::uint8_t raw[18];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for a nonce");
  return Base64::EncodeUrl(std::span<const std::uint8_t>(raw, sizeof raw));
}

// None both for malformed JSON and for valid JSON that isn't an object, such as an array.
std::optional<json::object> ParseObject(std::string_view text) {
  boost::system::error_code error;
  json::value value = json::parse(text, error);
  if (error || !value.is_object()) return std::nullopt;
  return value.as_object();
}

// Adds the quotes and escapes what needs it, so text with quotes or backslashes can be spliced
// into the hand-built messages.
std::string Quoted(std::string_view text) { return json::serialize(json::value(json::string(text))); }

// A member of another type counts as missing.
std::optional<std::string> TextMember(const json::object& object, std::string_view name) {
  const auto* found = object.if_contains(name);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string(found->as_string());
}

}  // namespace

PanelConnection::PanelConnection(std::shared_ptr<WsServerConnection> socket) : socket_(std::move(socket)) {}

PanelConnection::~PanelConnection() = default;

std::string PanelConnection::IdText(std::span<const std::uint8_t, 16> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes go in before bytes 4, 6, 8 and 10, the usual 8-4-4-4-12 grouping: the bytes 00 to 0f
    // give "00010203-0405-0607-0809-0a0b0c0d0e0f".
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

bool PanelConnection::SendChallenge(const ChallengeScript& script) {
  // Kept even when ParamsJson replaces the params, because AuthSignatureValid checks against
  // nonce_. A script that writes its own params must set Nonce to the same value for a good auth
  // to pass.
  nonce_ = script.Nonce.empty() ? RandomNonce() : script.Nonce;
  serverSignature_.clear();
  std::string params;
  if (script.ParamsJson) {
    params = *script.ParamsJson;
  } else {
    params = "{\"nonce\":" + Quoted(nonce_) + ",\"expires_at_ms\":" + std::to_string(script.ExpiresAtMs);
    // Scripted texts win over generated ones. The signature below still covers the generated key,
    // so scripting only the key text sends a signature that doesn't belong to the key beside it.
    std::optional<std::string> ephemeralText = script.ServerEphemeralText;
    std::optional<std::string> signatureText = script.ServerSignatureText;
    if (script.ServerKey) {
      ephemeral_.emplace(EphemeralKey::Create());
      const std::string ephemeralBase64 = Base64::Encode(ephemeral_->Spki());
      // Signs the base64 text of the key, not its raw bytes.
      const auto signature = EcdsaSignature::SignP1363(
          script.ServerKey->Key(), Bytes(SigningText("server", {nonce_, ephemeralBase64})));
      if (!ephemeralText) ephemeralText = ephemeralBase64;
      if (!signatureText) {
        signatureText = Base64::Encode(signature);
        // Set only when the generated signature is the one sent; with a scripted signature it
        // stays empty.
        serverSignature_ = signature;
      }
    }
    if (ephemeralText) params += ",\"server_eph\":" + Quoted(*ephemeralText);
    if (signatureText) params += ",\"server_sig\":" + Quoted(*signatureText);
    params += "}";
  }
  return SendPlainText("{\"jsonrpc\":\"2.0\",\"method\":" + Quoted(script.Method) + ",\"params\":" + params + "}");
}

std::optional<json::object> PanelConnection::ReceiveAuth(Timeout timeout) {
  auto message = socket_->Receive(timeout);
  if (!message) return std::nullopt;
  authPlain_ = message->Kind == WsMessageKind::Text;
  // An auth that isn't a JSON object clears auth_, and the steps that follow then return false. A
  // timeout returns earlier and leaves the previous auth_ in place.
  auth_ = ParseObject(message->Text());
  return auth_;
}

// Rebuilds the signed text from the nonce and key this side holds and takes only the node's own
// fields from the message. The public key comes from the caller, never from the auth itself.
bool PanelConnection::AuthSignatureValid(std::span<const std::uint8_t> nodeSpki) const {
  if (!auth_) return false;
  const auto* paramsValue = auth_->if_contains("params");
  if (!paramsValue || !paramsValue->is_object()) return false;
  const json::object& params = paramsValue->as_object();
  const auto nodeId = TextMember(params, "node_id");
  const auto signatureText = TextMember(params, "signature");
  if (!nodeId || !signatureText) return false;
  const auto signature = Base64::Decode(*signatureText);
  if (!signature) return false;
  std::string text;
  // A node key changes the signed text: purpose "authx" with both ephemeral keys, the panel's
  // first, instead of "auth" with only the node id and nonce.
  if (const auto nodeEphemeral = TextMember(params, "node_eph")) {
    // Without a generated key from SendChallenge there is nothing the node could have signed over.
    if (!ephemeral_) return false;
    text = SigningText("authx", {*nodeId, nonce_, Base64::Encode(ephemeral_->Spki()), *nodeEphemeral});
  } else {
    text = SigningText("auth", {*nodeId, nonce_});
  }
  return EcdsaSignature::VerifyP1363(nodeSpki, Bytes(text), *signature);
}

bool PanelConnection::AgreeKeys() {
  if (!auth_ || plainOnly_) return false;
  if (cipher_) return true;
  const auto* paramsValue = auth_->if_contains("params");
  if (!paramsValue || !paramsValue->is_object()) return false;
  const auto nodeEphemeral = TextMember(paramsValue->as_object(), "node_eph");
  if (!nodeEphemeral) return false;
  const auto nodeKey = Base64::Decode(*nodeEphemeral);
  if (!nodeKey || !ephemeral_) return false;
  cipher_ = LinkCipher::Create(*ephemeral_, *nodeKey, nonce_, LinkSide::Panel);
  return true;
}

bool PanelConnection::AcceptAuth(bool sealVerdict) {
  if (!auth_) return false;
  const auto* id = auth_->if_contains("id");
  const std::string idText = id ? json::serialize(*id) : "null";
  const auto* paramsValue = auth_->if_contains("params");
  const bool keyAgreement = paramsValue && paramsValue->is_object() &&
                            TextMember(paramsValue->as_object(), "node_eph").has_value();
  if (keyAgreement && !plainOnly_ && !AgreeKeys()) return false;
  return SendText("{\"jsonrpc\":\"2.0\",\"id\":" + idText + ",\"result\":{\"status\":\"ok\"}}",
                  sealVerdict && cipher_);
}

bool PanelConnection::RefuseAuth(std::optional<std::string> code, std::string_view message, bool sealVerdict) {
  if (!auth_) return false;
  const auto* id = auth_->if_contains("id");
  const std::string idText = id ? json::serialize(*id) : "null";
  std::string error = "{\"code\":-32000,\"message\":" + Quoted(message);
  if (code) error += ",\"data\":{\"code\":" + Quoted(*code) + "}";
  error += "}";
  return SendText("{\"jsonrpc\":\"2.0\",\"id\":" + idText + ",\"error\":" + error + "}", sealVerdict && cipher_);
}

// Stops at the first step that fails, without telling which. The order is fixed: the signature is
// checked before the verdict, and the hello is awaited only after it, by then through the cipher
// if there is one.
bool PanelConnection::Handshake(std::span<const std::uint8_t> nodeSpki, const ChallengeScript& script) {
  if (!SendChallenge(script)) return false;
  if (!ReceiveAuth()) return false;
  if (!AuthSignatureValid(nodeSpki)) return false;
  if (!AcceptAuth()) return false;
  auto hello = ReceiveMethod("dravin.hello");
  if (!hello || !hello->if_contains("id")) return false;
  return Respond(hello->at("id").to_number<std::int64_t>(), "{\"server_time_ms\":0,\"clock_offset_ms\":0}");
}

bool PanelConnection::SendRaw(bool sealed, bool text, std::span<const std::uint8_t> bytes) {
  if (!sealed) {
    WsMessage message{text ? WsMessageKind::Text : WsMessageKind::Binary,
                      std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    return socket_->Send(message);
  }
  // Sealed frames always travel as binary; whether the content is text (0) or binary (1) goes in
  // the kind given to Seal, and ReceiveFrame reads it back the same way. `sealed` requires cipher_
  // to be set.
  const auto frame = cipher_->Seal(text ? 0 : 1, bytes);
  return socket_->SendBinary(frame);
}

bool PanelConnection::SendText(std::string_view json, bool sealed) { return SendRaw(sealed, true, Bytes(json)); }

bool PanelConnection::SendJson(std::string_view json) { return SendText(json, cipher_ != nullptr); }

bool PanelConnection::SendPlainText(std::string_view json) { return SendText(json, false); }

bool PanelConnection::SendPlainBinary(std::span<const std::uint8_t> bytes) { return SendRaw(false, false, bytes); }

bool PanelConnection::SendForgedSealed(std::string_view json) {
  if (!cipher_) return false;
  auto frame = cipher_->Seal(0, Bytes(json));
  // Flips one bit after sealing, so the frame is no longer what Seal produced while its length
  // stays right.
  frame.back() ^= 0x01;
  return socket_->SendBinary(frame);
}

// `paramsJson` is inserted as it stands and must be valid JSON; only the method name is quoted
// here.
bool PanelConnection::Notify(std::string_view method, std::string_view paramsJson) {
  return SendJson("{\"jsonrpc\":\"2.0\",\"method\":" + Quoted(method) + ",\"params\":" + std::string(paramsJson) +
                  "}");
}

bool PanelConnection::Respond(std::int64_t id, std::string_view resultJson) {
  return SendJson("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":" + std::string(resultJson) +
                  "}");
}

bool PanelConnection::RespondError(std::int64_t id, std::string_view code, std::string_view message) {
  return SendJson("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"error\":{\"code\":-32000,\"message\":" +
                  Quoted(message) + ",\"data\":{\"code\":" + Quoted(code) + "}}}");
}

bool PanelConnection::PushState(std::int64_t id, std::string_view type, std::int64_t version,
                                std::optional<std::string> docJson) {
  std::string params = "{\"type\":" + Quoted(type) + ",\"version\":" + std::to_string(version);
  // Without a doc the member is left out, which differs from passing "null" as the doc.
  if (docJson) params += ",\"doc\":" + *docJson;
  params += "}";
  return SendJson("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                  ",\"method\":\"dravin.state.sync\",\"params\":" + params + "}");
}

bool PanelConnection::Ack(const std::vector<std::string>& ids, const std::vector<std::string>& duplicates) {
  const auto list = [](const std::vector<std::string>& texts) {
    json::array array;
    for (const auto& text : texts) array.emplace_back(json::string(text));
    return json::serialize(array);
  };
  return Notify("dravin.outbox.ack", "{\"ids\":" + list(ids) + ",\"duplicates\":" + list(duplicates) + "}");
}

std::optional<PanelFrame> PanelConnection::ReceiveFrame(Timeout timeout) {
  auto message = socket_->Receive(timeout);
  if (!message) return std::nullopt;
  PanelFrame frame;
  if (!cipher_) {
    frame.Text = message->Kind == WsMessageKind::Text;
    frame.Bytes = std::move(message->Bytes);
    return frame;
  }
  if (message->Kind == WsMessageKind::Text) {
    // Plain text after the cipher exists is counted and returned without marking it as text, so
    // ReceiveMessage won't parse it as JSON.
    ++plainAfterCipher_;
    frame.Bytes = std::move(message->Bytes);
    return frame;
  }
  std::uint8_t kind = 0;
  // A frame that doesn't open gives none, just as a timeout does.
  if (!cipher_->TryOpen(message->Bytes, kind, frame.Bytes)) return std::nullopt;
  ++sealedReceived_;
  frame.Sealed = true;
  frame.Text = kind == 0;
  return frame;
}

std::optional<json::object> PanelConnection::ReceiveMessage(Timeout timeout) {
  // The deadline is fixed once and each pass waits only for what is left, so a stream of binary
  // frames can't stretch the timeout. With 5000 ms and frames at 2000 and 4000, the third wait
  // gets about 1000.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Timeout>(end - std::chrono::steady_clock::now());
    if (left <= Timeout::zero()) return std::nullopt;
    auto frame = ReceiveFrame(left);
    if (!frame) return std::nullopt;
    // Ends the wait even when the text isn't a JSON object; the result is then none.
    if (frame->Text) return ParseObject(frame->AsText());
    // 17 bytes are the smallest entry: one for the channel and 16 for the id. Exactly 17 gives an
    // empty payload, and anything shorter is skipped.
    if (frame->Bytes.size() < 17) continue;
    PanelOutboxFrame entry;
    entry.Channel = frame->Bytes[0];
    entry.Id = IdText(std::span<const std::uint8_t, 16>(frame->Bytes.data() + 1, 16));
    entry.Payload.assign(frame->Bytes.begin() + 17, frame->Bytes.end());
    entry.Sealed = frame->Sealed;
    outbox_.push_back(std::move(entry));
  }
}

std::optional<json::object> PanelConnection::ReceiveWanted(const std::function<bool(const json::object&)>& wanted,
                                                            Timeout timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Timeout>(end - std::chrono::steady_clock::now());
    if (left <= Timeout::zero()) return std::nullopt;
    auto message = ReceiveMessage(left);
    if (!message) return std::nullopt;
    // Messages that don't match are dropped, not kept for a later call, so a test has to ask for
    // them in the order they arrive.
    if (wanted(*message)) return message;
  }
}

std::optional<json::object> PanelConnection::ReceiveMethod(std::string_view method, Timeout timeout) {
  return ReceiveWanted(
      [method](const json::object& message) {
        const auto name = TextMember(message, "method");
        return name && *name == method;
      },
      timeout);
}

std::optional<json::object> PanelConnection::ReceiveResponse(Timeout timeout) {
  return ReceiveWanted(
      [](const json::object& message) { return !message.contains("method") && message.contains("id"); }, timeout);
}

// Leaves outbox_ empty, so each frame is handed out once.
std::vector<PanelOutboxFrame> PanelConnection::TakeOutboxFrames() { return std::exchange(outbox_, {}); }

bool PanelConnection::CollectOutboxFrames(std::size_t count, Timeout timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Frames already in outbox_ count too: with two there and `count` 3, one more is awaited. On a
  // timeout the collected ones stay.
  while (outbox_.size() < count) {
    const auto left = std::chrono::duration_cast<Timeout>(end - std::chrono::steady_clock::now());
    if (left <= Timeout::zero()) return false;
    auto frame = ReceiveFrame(left);
    if (!frame) return false;
    // Text messages that arrive during this wait are dropped.
    if (frame->Text || frame->Bytes.size() < 17) continue;
    PanelOutboxFrame entry;
    entry.Channel = frame->Bytes[0];
    entry.Id = IdText(std::span<const std::uint8_t, 16>(frame->Bytes.data() + 1, 16));
    entry.Payload.assign(frame->Bytes.begin() + 17, frame->Bytes.end());
    entry.Sealed = frame->Sealed;
    outbox_.push_back(std::move(entry));
  }
  return true;
}

// Empty when there is no auth, no signature in it, or one that isn't valid base64.
std::vector<std::uint8_t> PanelConnection::AuthSignatureReceived() const {
  if (!auth_) return {};
  const auto* paramsValue = auth_->if_contains("params");
  if (!paramsValue || !paramsValue->is_object()) return {};
  const auto signatureText = TextMember(paramsValue->as_object(), "signature");
  if (!signatureText) return {};
  return Base64::Decode(*signatureText).value_or(std::vector<std::uint8_t>());
}

// ---------------------------------------------------------------------------

LoopbackPanel::LoopbackPanel(LoopbackPanelOptions options) : options_(options) {
  // A restarted panel comes back on its own port. An ephemeral port could
  // meanwhile go to any socket of the machine (another test's client, or
  // the probe's own reconnect, which can connect to itself), so the panel
  // takes a free port below the ephemeral range when it can.
  const unsigned low = EphemeralLow();
  constexpr unsigned kLowest = 10000;
  // Only when the test asked for no particular port, and only if over 1000 candidates lie below
  // the range. A low end of 32768 gives picks from 10000 to 32767.
  if (options_.Port == 0 && low > kLowest + 1000) {
    std::minstd_rand pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> below(kLowest, low - 1);
    for (int attempt = 0; attempt < 100 && !server_; ++attempt) {
      options_.Port = static_cast<std::uint16_t>(below(pick));
      try {
        Start();
      } catch (const boost::system::system_error& e) {
        // A taken port leads to another pick; any other error is real and goes to the caller.
        if (e.code() != boost::asio::error::address_in_use) throw;
      }
    }
    // If every pick was taken, the Start below gets port 0 and the system chooses. If one worked,
    // server_ is set and that Start returns at once.
    options_.Port = 0;
  }
  Start();
  // Remembered for the panel's lifetime, so Address stays valid while stopped and a later Start
  // binds the same port.
  port_ = server_->Port();
}

LoopbackPanel::~LoopbackPanel() = default;

std::string LoopbackPanel::Address(std::string_view pathAndQuery) const {
  return std::string(options_.Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(pathAndQuery);
}

std::shared_ptr<PanelConnection> LoopbackPanel::Accept(Timeout timeout) {
  if (!server_) return nullptr;
  auto socket = server_->Accept(timeout);
  if (!socket) return nullptr;
  auto connection = std::make_shared<PanelConnection>(std::move(socket));
  std::erase_if(handedOut_, [](const auto& weak) { return weak.expired(); });
  // Held weakly: the test owns the connection, and this list only lets Kill reach those still
  // alive.
  handedOut_.push_back(connection);
  return connection;
}

std::vector<std::string> LoopbackPanel::Targets() const { return server_ ? server_->Targets() : std::vector<std::string>{}; }

void LoopbackPanel::Stop() { server_.reset(); }

void LoopbackPanel::Start() {
  if (server_) return;
  LoopbackWsServerOptions options;
  if (options_.Tls) options.Tls = TestPki::Shared().Leaf;
  // port_ is still 0 during construction, so the option applies then; every restart uses port_.
  options.Port = port_ != 0 ? port_ : options_.Port;
  server_ = std::make_unique<LoopbackWsServer>(std::move(options));
}

void LoopbackPanel::Kill() {
  // The resets are queued on the server's thread ahead of its shutdown, so
  // they go out before the sockets are closed the ordinary way.
  for (const auto& weak : handedOut_) {
    if (auto connection = weak.lock()) connection->Abort();
  }
  handedOut_.clear();
  Stop();
}

std::optional<SecretBytes> PanelConnection::LinkKeys() const {
  if (!cipher_ || !ephemeral_ || !auth_) return std::nullopt;
  const auto* params = auth_->if_contains("params");
  if (params == nullptr || !params->is_object()) return std::nullopt;
  const auto nodeEphemeral = TextMember(params->as_object(), "node_eph");
  const auto nodeKey = nodeEphemeral ? Base64::Decode(*nodeEphemeral) : std::nullopt;
  if (!nodeKey) return std::nullopt;
  // Derives from the same key pair, node key, nonce and side that AcceptAuth gave the cipher. A
  // new SendChallenge replaces the nonce, so call this before one.
  return LinkCipher::DeriveKeys(*ephemeral_, *nodeKey, nonce_, LinkSide::Panel);
}

std::string LoopbackPanel::TrustedCaPem() { return TestPki::Shared().Authority.Certificate().CertificatePem; }

}  // namespace dravin::testing
