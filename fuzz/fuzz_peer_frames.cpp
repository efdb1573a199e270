// The peer link as an agent's bytes reach the probe once TLS is up: frames
// cut by the TLS frame header (length, kind) under the transport's rule for
// which headers it follows, then the dialer's half of the peer handshake on
// the first two frames (the agent's challenge and its answer) and the RPC
// session's reading of every frame after them. The first byte's bit 0
// skips the handshake, as on a link that is already up.
//
// The transport's byte reading itself needs a TLS stream; what it decides
// on the bytes is the header rule used here.

#include <cstring>
#include <optional>
#include <stdexcept>

#include "dravin/core/errors.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/link/peer_handshake.hpp"
#include "dravin/link/tls_frame_transport.hpp"
#include "dravin/rpc/rpc_session.hpp"
#include "dravin/rpc/rpc_session_options.hpp"
#include "fuzz_input.hpp"

using namespace varnel::fuzz;

namespace {

constexpr std::int32_t kMaxFrameBytes = 1 << 16;

// The next frame, or none where the transport would end the frames: the
// stream ends inside one, or the header is not one it follows.
std::optional<dravin::RpcFrame> NextFrame(FuzzInput& input) {
  const auto head = input.Take(dravin::TlsFrameHeader::Size);
  if (head.size() < dravin::TlsFrameHeader::Size) return std::nullopt;
  const dravin::TlsFrameHeader header =
      dravin::TlsFrameHeader::Decode(std::span<const std::uint8_t, dravin::TlsFrameHeader::Size>(head.data(), head.size()));
  if (!header.Acceptable(kMaxFrameBytes)) return std::nullopt;
  Require(header.Length <= static_cast<std::uint32_t>(kMaxFrameBytes) && header.Kind <= 1);
  const auto payload = input.Take(header.Length);
  if (payload.size() < header.Length) return std::nullopt;
  return dravin::RpcFrame(header.FrameKindValue(), dravin::RpcFrame::Buffer(payload.begin(), payload.end()));
}

// A failure the handshake reports for what the agent sent.
template <class F>
bool Refused(F&& step) {
  try {
    step();
    return false;
  } catch (const dravin::InvalidOperationException&) {
  } catch (const dravin::JsonException&) {
  } catch (const dravin::FormatException&) {
  } catch (const dravin::CryptographicException&) {
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const dravin::NodeIdentity identity = dravin::NodeIdentity::Create();
  FuzzInput input(data, size);
  const bool handshake = (input.Byte() & 1) == 0;
  if (handshake) {
    dravin::PeerHandshake peer(identity, "prb-fuzz", "0.0.0");
    if (Refused([&] { (void)peer.OnChallenge(NextFrame(input)); })) return 0;
    if (Refused([&] { (void)peer.OnAnswer(NextFrame(input)); })) return 0;
  }
  while (std::optional<dravin::RpcFrame> frame = NextFrame(input)) (void)dravin::ClassifyFrame(*frame, static_cast<std::size_t>(dravin::RpcSessionOptions{}.ParseMemoryBytes));
  return 0;
}
