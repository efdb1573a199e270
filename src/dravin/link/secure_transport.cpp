#include "dravin/link/secure_transport.hpp"

#include <cstdint>
#include <vector>

#include "dravin/core/errors.hpp"

namespace dravin {
namespace {

constexpr std::string_view kLostSealedFrameMessage = "a sealed frame was lost on the secure link";
constexpr std::string_view kUnknownKindMessage = "a sealed frame on the secure link has an unknown kind";

}  // namespace

SecureTransport::SecureTransport(std::unique_ptr<IRpcTransport> inner) : inner_(std::move(inner)) {
  if (!inner_) throw ArgumentException("a secure transport needs an inner transport");
}

SecureTransport::~SecureTransport() {
  if (auto cipher = Cipher()) cipher->Dispose();
}

void SecureTransport::InstallCipher(std::unique_ptr<LinkCipher> cipher) {
  if (!cipher) throw ArgumentException("the link cipher is missing");
  std::lock_guard lock(mutex_);
  if (cipher_) throw InvalidOperationException("the link cipher is already installed");
  cipher_ = std::move(cipher);
}

bool SecureTransport::HasCipher() const { return Cipher() != nullptr; }

std::shared_ptr<LinkCipher> SecureTransport::Cipher() const {
  std::lock_guard lock(mutex_);
  return cipher_;
}

boost::asio::awaitable<void> SecureTransport::SendAsync(RpcFrame frame, StopToken stop) {
  auto lease = co_await sendLock_.EnterAsync(stop);
  const auto cipher = Cipher();
  if (!cipher) {
    co_await inner_->SendAsync(std::move(frame), std::move(stop));
    co_return;
  }
  if (lostSealedFrame_) throw IoException(std::string(kLostSealedFrameMessage));
  // Last chance for the caller's stop: once sealed, the frame has spent its
  // counter and must reach the peer, or every later frame is refused.
  stop.ThrowIfStopRequested();
  RpcFrame sealed =
      RpcFrame::Binary(cipher->Seal(static_cast<std::uint8_t>(frame.Kind()), frame.Data()));
  try {
    // Without the caller's stop: only a real failure of the write (or the
    // inner transport's own bound on it) ends it.
    co_await inner_->SendAsync(std::move(sealed), StopToken::None());
  } catch (...) {
    lostSealedFrame_ = true;
    throw;
  }
}

boost::asio::awaitable<std::optional<RpcFrame>> SecureTransport::ReceiveAsync(StopToken stop) {
  std::optional<RpcFrame> frame = co_await inner_->ReceiveAsync(std::move(stop));
  if (!frame) co_return std::nullopt;
  const auto cipher = Cipher();
  if (!cipher) co_return frame;
  if (frame->Kind() == FrameKind::Text) {
    if (plaintext_.load()) co_return frame;
    Refuse();
  }
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> payload;
  if (!cipher->TryOpen(frame->Data(), kind, payload)) Refuse();
  plaintext_.store(false);
  // The seal proves who sent it, not that the sender speaks our frame kinds.
  if (kind > static_cast<std::uint8_t>(FrameKind::Binary)) throw IoException(std::string(kUnknownKindMessage));
  co_return RpcFrame(static_cast<FrameKind>(kind), std::move(payload));
}

void SecureTransport::Refuse() {
  refused_.store(true);
  throw IoException(std::string(AuthenticationFailedMessage));
}

boost::asio::awaitable<void> SecureTransport::CloseAsync(std::string reason, StopToken stop) {
  co_await inner_->CloseAsync(std::move(reason), std::move(stop));
}

boost::asio::awaitable<void> SecureTransport::DisposeAsync() {
  if (auto cipher = Cipher()) cipher->Dispose();
  co_await inner_->DisposeAsync();
}

}  // namespace dravin
