// The data plane's UDP dispatch: every datagram that reaches a probe's or
// an agent's measurement port goes through the multiplexer's checks (size,
// magic, version, type, handler by key, session by id, tag, admission)
// before a block sees it. The first byte picks how the datagram is made:
// as it stands, as it stands but sealed with the session's key, or as a
// well-formed head from the input's fields with the rest of the input as
// payload (so the checks behind the tag are reached); its upper bits pick
// the admission verdict, or none as on the probe.

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "dravin/core/node_log.hpp"
#include "fuzz_input.hpp"
#include "varnel/measurement/model/admission.hpp"
#include "varnel/measurement/model/data_plane_counters.hpp"
#include "varnel/measurement/model/data_session.hpp"
#include "varnel/measurement/udp/udp_mux.hpp"
#include "varnel/protocol/udp_wire.hpp"

using namespace varnel::fuzz;

namespace {

constexpr std::uint64_t kSessionId = 0x1122334455667788ULL;
constexpr std::int32_t kKey = 0x0A0B0C0D;
constexpr std::array<std::uint8_t, 32> kSessionKey{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                   9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

class ScriptedAdmission final : public varnel::IAdmission {
 public:
  std::int32_t Verdict = Deliver;
  std::int32_t Admit(const varnel::DataSession&, const varnel::UdpHeader&, const boost::asio::ip::udp::endpoint&,
                     std::int64_t) override {
    return Verdict;
  }
  bool AdmitMessage(const void*, std::int32_t, std::int64_t) override { return true; }
};

struct Plane {
  Plane(std::shared_ptr<varnel::IAdmission> admission)
      : session(std::make_shared<varnel::DataSession>(kSessionKey, kSessionId)),
        mux(std::make_shared<varnel::UdpMux>(std::make_shared<varnel::SingleSession>(session), std::move(admission),
                                             varnel::MonoClock(), std::make_shared<varnel::DataPlaneCounters>(),
                                             dravin::NullNodeLog::Instance(),
                                             boost::asio::ip::make_address("127.0.0.1"))),
        registration(mux->Handlers().Register(static_cast<std::uint32_t>(kKey), [](varnel::UdpDelivery& delivery) {
          // Only what passed every check reaches a block.
          Require(delivery.Header.SessionId == kSessionId && delivery.Header.Key == kKey);
          Require(delivery.Packet.size() >= varnel::UdpWire::MinSize &&
                  delivery.Packet.size() <= varnel::UdpMux::ReceiveBufferBytes);
          Require(varnel::UdpWire::Verify(delivery.Packet, delivery.Session.Key()));
        })) {}

  std::shared_ptr<varnel::DataSession> session;
  std::shared_ptr<varnel::UdpMux> mux;
  varnel::UdpHandlerMap::Registration registration;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto admission = std::make_shared<ScriptedAdmission>();
  static Plane probe(nullptr);
  static Plane agent(admission);

  FuzzInput input(data, size);
  const std::uint8_t mode = input.Byte();
  admission->Verdict = (mode >> 4) % 4;
  Plane& plane = (mode & 0x08) != 0 ? agent : probe;

  std::array<std::uint8_t, varnel::UdpMux::ReceiveBufferBytes> buffer{};
  std::size_t length = 0;
  switch (mode % 3) {
    case 0:
    case 1: {
      const auto bytes = input.Take(buffer.size());
      std::copy(bytes.begin(), bytes.end(), buffer.begin());
      length = bytes.size();
      if (mode % 3 == 1 && length >= varnel::UdpWire::TagSize) {
        varnel::UdpWire::Seal(std::span(buffer).first(length), plane.session->Key());
      }
      break;
    }
    default: {
      varnel::UdpHeader header;
      header.Type = input.Byte();
      header.SessionId = (input.Byte() & 1) != 0 ? kSessionId : kSessionId ^ 1;
      header.Key = (input.Byte() & 1) != 0 ? kKey : kKey + 1;
      header.Seq = input.U16();
      header.Timestamp = static_cast<std::int64_t>(input.U16()) << 20;
      const auto payload = input.Take(varnel::UdpWire::MaxSize - varnel::UdpWire::MinSize);
      length = varnel::UdpWire::MinSize + payload.size();
      const auto datagram = std::span(buffer).first(length);
      varnel::UdpWire::Write(datagram, header, plane.session->Key());
      std::copy(payload.begin(), payload.end(), datagram.begin() + varnel::UdpWire::HeaderSize);
      varnel::UdpWire::Seal(datagram, plane.session->Key());
      break;
    }
  }
  const boost::asio::ip::udp::endpoint sender(boost::asio::ip::make_address("127.0.0.1"), 40000);
  plane.mux->Dispatch(0, buffer, length, sender, 1);
  return 0;
}
