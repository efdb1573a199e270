#pragma once
// The server link's sealing layer around its WebSocket transport. Until a
// link cipher is installed frames pass unchanged; from then on every frame
// sent is one Binary frame holding the sealed kind byte and payload, and
// every Binary frame received must open. The panel may still send plain
// Text frames until its first sealed frame arrives or the owner closes that
// window (RefusePlainText); after that a plain frame is refused like a
// forged one.
//
// States, only moving forward: plain (no cipher), sealed with plain text
// still allowed, sealed only.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/async_gate.hpp"
#include "dravin/identity/link_cipher.hpp"
#include "dravin/rpc/rpc_transport.hpp"

namespace dravin {

class SecureTransport final : public IRpcTransport {
 public:
  static constexpr std::string_view AuthenticationFailedMessage =
      "a frame on the secure link failed to authenticate";

  explicit SecureTransport(std::unique_ptr<IRpcTransport> inner);
  ~SecureTransport() override;

  // Installs the cipher; from now on every frame sent is sealed. Only once:
  // a second cipher is refused with InvalidOperationException.
  void InstallCipher(std::unique_ptr<LinkCipher> cipher);
  bool HasCipher() const;
  // False once the first sealed frame has opened, or once plain text was
  // refused.
  bool PlainTextAllowed() const noexcept { return plaintext_.load(); }
  // From now on a plain Text frame is refused as it is after the first
  // sealed frame. Whoever only saw the challenge can write plain text, so
  // the handshake closes the window once it has its verdict.
  void RefusePlainText() noexcept { plaintext_.store(false); }
  // Whether a received frame has failed to authenticate on this transport.
  bool RefusedAFrame() const noexcept { return refused_.load(); }

  IRpcTransport& Inner() noexcept { return *inner_; }

  // Counter, seal and hand-over to the inner transport happen as one step
  // under one gate, so sealed frames reach the peer in counter order
  // whoever sends them. The caller's stop is honoured until the frame is
  // sealed; after that the write runs to its end. The peer opens only the
  // next counter: a sealed frame whose write failed makes every later one
  // fail, so later sends fail at once with IoException.
  boost::asio::awaitable<void> SendAsync(RpcFrame frame, StopToken stop) override;
  // IoException AuthenticationFailedMessage for a sealed frame that does
  // not open, a plain Binary frame once the cipher is installed and a plain
  // Text frame after the first sealed one (or after RefusePlainText).
  boost::asio::awaitable<std::optional<RpcFrame>> ReceiveAsync(StopToken stop) override;
  boost::asio::awaitable<void> CloseAsync(std::string reason, StopToken stop) override;
  // Wipes the cipher's keys, then disposes the inner transport.
  boost::asio::awaitable<void> DisposeAsync() override;

 private:
  std::shared_ptr<LinkCipher> Cipher() const;
  [[noreturn]] void Refuse();

  std::unique_ptr<IRpcTransport> inner_;
  mutable std::mutex mutex_;
  std::shared_ptr<LinkCipher> cipher_;
  std::atomic<bool> plaintext_{true};
  std::atomic<bool> refused_{false};
  AsyncGate sendLock_;
  // Only touched while holding sendLock_.
  bool lostSealedFrame_ = false;
};

}  // namespace dravin
