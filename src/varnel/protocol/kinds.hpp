#pragma once
// The fixed catalogue of the seven measurement kinds that probe and agent
// share. Built once on first use, completely, and shared read-only by every
// thread; the same stream object serves several kinds where they share it.

#include <memory>
#include <string_view>
#include <vector>

#include "varnel/protocol/kind_specs.hpp"

namespace varnel {

// The kind ids on the wire.
namespace kind_ids {
inline constexpr std::string_view UdpEcho = "udp_echo";
inline constexpr std::string_view UdpTrain = "udp_train";
inline constexpr std::string_view TcpEcho = "tcp_echo";
inline constexpr std::string_view TcpBulk = "tcp_bulk";
inline constexpr std::string_view Connect = "connect";
inline constexpr std::string_view Hold = "hold";
inline constexpr std::string_view IcmpEcho = "icmp_echo";
}  // namespace kind_ids

// Parameter names, the keys of the params maps.
namespace param_names {
inline constexpr std::string_view RateHz = "rate_hz";
inline constexpr std::string_view Size = "size";
inline constexpr std::string_view Port = "port";
inline constexpr std::string_view Mbps = "mbps";
inline constexpr std::string_view DurationS = "duration_s";
inline constexpr std::string_view Direction = "direction";
inline constexpr std::string_view Min = "min";
inline constexpr std::string_view Max = "max";
inline constexpr std::string_view TcpInfoMs = "tcp_info_ms";
inline constexpr std::string_view Tls = "tls";
inline constexpr std::string_view Streams = "streams";
inline constexpr std::string_view SampleMs = "sample_ms";
inline constexpr std::string_view PerMinute = "per_minute";
inline constexpr std::string_view TimeoutMs = "timeout_ms";
inline constexpr std::string_view HeartbeatS = "heartbeat_s";
}  // namespace param_names

// The values of the "direction" parameters.
namespace directions {
inline constexpr std::string_view Fwd = "fwd";
inline constexpr std::string_view Rev = "rev";
inline constexpr std::string_view Bidir = "bidir";
}  // namespace directions

// Stream names.
namespace stream_names {
inline constexpr std::string_view Msg = "msg";
inline constexpr std::string_view TcpInfo = "tcp_info";
inline constexpr std::string_view Pkt = "pkt";
inline constexpr std::string_view Step = "step";
inline constexpr std::string_view Bytes = "bytes";
inline constexpr std::string_view Conn = "conn";
inline constexpr std::string_view Hold = "hold";
}  // namespace stream_names

class Kinds {
 public:
  using KindList = std::vector<std::shared_ptr<const KindSpec>>;

  // udp_echo, udp_train, tcp_echo, tcp_bulk, connect, hold, icmp_echo.
  static const KindList& All();
  // The kind with exactly this id (case-sensitive), or null.
  static std::shared_ptr<const KindSpec> Find(std::string_view id) noexcept;
};

}  // namespace varnel
