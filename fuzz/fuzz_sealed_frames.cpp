// The server link's sealed-frame reader: the secure transport with its link
// cipher, fed by an inner transport whose frames the input makes. Each frame
// is a flags byte (bit 0 Binary, bit 1 sealed by the panel's cipher, bit 2
// one byte of it flipped after sealing, bit 3 the panel's counter skips
// one), then a 16-bit length and the payload. The first byte says after how
// many frames the cipher is installed.
//
// A sealed frame that was not tampered with must open to exactly what was
// sealed; anything else must be refused with the authentication failure,
// never opened to something else.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/identity/link_cipher.hpp"
#include "dravin/link/secure_transport.hpp"
#include "fuzz_input.hpp"

using namespace varnel::fuzz;
using boost::asio::awaitable;

namespace {

constexpr std::array<std::uint8_t, 32> kNodeToPanel{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 32> kPanelToNode{101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
                                                    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122,
                                                    123, 124, 125, 126, 127, 128, 129, 130, 131, 132};

struct Sent {
  dravin::RpcFrame Frame;
  // What the node must read when the frame is an untouched sealed one, or
  // a plain one the reader still lets through.
  std::optional<std::pair<dravin::FrameKind, std::vector<std::uint8_t>>> Expect;
  bool Sealed = false;
};

class ScriptedTransport final : public dravin::IRpcTransport {
 public:
  explicit ScriptedTransport(std::deque<Sent>& frames) : frames_(frames) {}
  awaitable<void> SendAsync(dravin::RpcFrame, dravin::StopToken) override { co_return; }
  awaitable<std::optional<dravin::RpcFrame>> ReceiveAsync(dravin::StopToken) override {
    if (frames_.empty()) co_return std::nullopt;
    co_return frames_.front().Frame;
  }
  awaitable<void> CloseAsync(std::string, dravin::StopToken) override { co_return; }
  awaitable<void> DisposeAsync() override { co_return; }

 private:
  std::deque<Sent>& frames_;
};

// Frames before the cipher is installed are plain: the panel seals only
// after the node's authentication request.
std::deque<Sent> Script(FuzzInput& input, std::size_t installAfter) {
  dravin::LinkCipher panel(kPanelToNode, kNodeToPanel, 2, 1);
  std::deque<Sent> frames;
  while (!input.Empty()) {
    std::uint8_t flags = input.Byte();
    if (frames.size() < installAfter) flags &= 1;
    const auto payload = input.Sized();
    const auto kind = (flags & 1) != 0 ? dravin::FrameKind::Binary : dravin::FrameKind::Text;
    Sent sent{dravin::RpcFrame::Binary({}), std::nullopt, false};
    if ((flags & 2) != 0) {
      if ((flags & 8) != 0) (void)panel.Seal(0, {});
      std::vector<std::uint8_t> sealed = panel.Seal(static_cast<std::uint8_t>(kind), payload);
      const bool tampered = (flags & 4) != 0;
      if (tampered) sealed[payload.size() % sealed.size()] ^= 0x01;
      if (!tampered && (flags & 8) == 0) sent.Expect.emplace(kind, std::vector<std::uint8_t>(payload.begin(), payload.end()));
      sent.Frame = dravin::RpcFrame::Binary(std::move(sealed));
      sent.Sealed = true;
    } else {
      sent.Frame = kind == dravin::FrameKind::Binary
                       ? dravin::RpcFrame::Binary({payload.begin(), payload.end()})
                       : dravin::RpcFrame::Text(AsText(payload));
    }
    frames.push_back(std::move(sent));
  }
  return frames;
}

awaitable<void> ReadAll(std::deque<Sent>& frames, std::size_t installAfter) {
  auto inner = std::make_unique<ScriptedTransport>(frames);
  dravin::SecureTransport secure(std::move(inner));
  std::size_t read = 0;
  bool sealedSeen = false;
  while (!frames.empty()) {
    if (read == installAfter) {
      secure.InstallCipher(std::make_unique<dravin::LinkCipher>(kNodeToPanel, kPanelToNode, 1, 2));
    }
    const Sent& next = frames.front();
    const bool plainBinary = !next.Sealed && next.Frame.Kind() == dravin::FrameKind::Binary;
    // Every frame until then is plain and passes unchanged; after it, only
    // untouched sealed frames open, and plain text only until the first one.
    const bool mustOpen = !secure.HasCipher() || (next.Sealed && next.Expect) ||
                          (!next.Sealed && !plainBinary && !sealedSeen);
    try {
      const std::optional<dravin::RpcFrame> frame = co_await secure.ReceiveAsync(dravin::StopToken::None());
      Require(frame.has_value() && mustOpen);
      if (next.Sealed) {
        Require(frame->Kind() == next.Expect->first);
        Require(std::equal(frame->Data().begin(), frame->Data().end(), next.Expect->second.begin(),
                           next.Expect->second.end()));
        sealedSeen = true;
      } else {
        Require(frame->Kind() == next.Frame.Kind());
        Require(std::equal(frame->Data().begin(), frame->Data().end(), next.Frame.Data().begin(),
                           next.Frame.Data().end()));
      }
    } catch (const dravin::IoException&) {
      Require(!mustOpen);
      break;
    }
    frames.pop_front();
    ++read;
  }
  co_await secure.DisposeAsync();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context context;
  FuzzInput input(data, size);
  const std::size_t installAfter = input.Byte() % 4;
  std::deque<Sent> frames = Script(input, installAfter);
  boost::asio::co_spawn(context, ReadAll(frames, installAfter), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  context.run();
  context.restart();
  return 0;
}
