// The kernel's own definition of TCP_INFO: glibc's <netinet/tcp.h> stops
// before tcpi_segs_out and tcpi_bytes_acked, and cannot share a file with
// this one.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <cstddef>

#include "varnel/measurement/tcp/tcp_info_reader.hpp"

namespace varnel {

namespace {

// The kernel fills as much of the structure as it knows; an older kernel
// gives less, and a reading that stops before a field the stream records
// is no reading.
constexpr std::size_t kNeeded =
    std::max(offsetof(tcp_info, tcpi_bytes_acked) + sizeof(tcp_info::tcpi_bytes_acked),
             offsetof(tcp_info, tcpi_segs_out) + sizeof(tcp_info::tcpi_segs_out));

}  // namespace

bool TcpInfoSupported() noexcept { return true; }

std::optional<TcpInfoSample> ReadTcpInfo(int socketHandle) noexcept {
  if (socketHandle < 0) return std::nullopt;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socketHandle, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  if (static_cast<std::size_t>(length) < kNeeded) return std::nullopt;
  TcpInfoSample sample;
  sample.SrttUs = info.tcpi_rtt;
  sample.RttvarUs = info.tcpi_rttvar;
  sample.Cwnd = info.tcpi_snd_cwnd;
  sample.RetransTotal = info.tcpi_total_retrans;
  sample.SegsOut = info.tcpi_segs_out;
  sample.BytesAcked = info.tcpi_bytes_acked;
  return sample;
}

}  // namespace varnel
