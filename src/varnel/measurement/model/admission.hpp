#pragma once
// Optional per-datagram and per-message verdicts of a listener side that
// admits or rate-limits by session. Nothing in this system implements it;
// the probe passes none.

#include <cstdint>

#include <boost/asio/ip/udp.hpp>

#include "varnel/measurement/model/data_session.hpp"
#include "varnel/protocol/udp_wire.hpp"

namespace varnel {

class IAdmission {
 public:
  static constexpr std::int32_t Deliver = 0;
  static constexpr std::int32_t Drop = 1;
  static constexpr std::int32_t Refuse = 2;

  virtual ~IAdmission() = default;

  // The verdict on one authenticated datagram: Deliver, Drop (counted as
  // dropped) or Refuse (counted as refused); any other value delivers.
  // Called on the receive loop: keep it short.
  virtual std::int32_t Admit(const DataSession& session, const UdpHeader& header,
                             const boost::asio::ip::udp::endpoint& sender, std::int64_t receivedUs) = 0;

  // Whether one message of an accepted TCP echo connection is admitted. The
  // connection is identified by the accepting side's object and number,
  // compared only for identity.
  virtual bool AdmitMessage(const void* connection, std::int32_t connectionNumber, std::int64_t receivedUs) = 0;
};

}  // namespace varnel
