#pragma once
// The kernel's statistics of one TCP connection. Free of Asio on purpose:
// its source reads them through <linux/tcp.h>, which cannot share a file
// with glibc's <netinet/tcp.h> that Asio brings in.

#include <cstdint>
#include <optional>

namespace varnel {

struct TcpInfoSample {
  std::uint32_t SrttUs = 0;
  std::uint32_t RttvarUs = 0;
  std::uint32_t Cwnd = 0;
  std::uint32_t RetransTotal = 0;
  std::uint32_t SegsOut = 0;
  std::uint64_t BytesAcked = 0;
};

// Whether this host keeps per-connection statistics at all.
bool TcpInfoSupported() noexcept;

// The statistics of the connected TCP socket `socketHandle` (a native
// handle), or none when the kernel gives none, or fewer fields than a
// sample holds (an older kernel fills less of the structure).
std::optional<TcpInfoSample> ReadTcpInfo(int socketHandle) noexcept;

}  // namespace varnel
