#pragma once
// The icmp_echo kind's only block: ICMP echo requests to the peer address
// at "rate_hz", paced start to start, each waiting up to 2 s for its reply.
// There is no listener: the target's own host answers. One row per request
// in the "msg" stream: "seq", "size", "t1" just before the send, and "t4"
// only when the reply came (a time-out or a failed send leaves it out; both
// are data, not errors).
//
// Without the right to open an ICMP socket, the run logs the warning
// "ICMP permission unavailable" with a hint and ends with the
// PlatformNotSupportedException.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "varnel/measurement/model/block_base.hpp"
#include "varnel/measurement/model/driver_log.hpp"

namespace varnel {

namespace icmp_echo_texts {
inline constexpr std::string_view PermissionUnavailable = "ICMP permission unavailable";
inline constexpr std::string_view HintField = "hint";
inline constexpr std::string_view Hint =
    "allow the mapped process GID in net.ipv4.ping_group_range, or grant effective NET_RAW";
}  // namespace icmp_echo_texts

class IcmpEchoSolo final : public BlockBase {
 public:
  static constexpr std::int32_t LogCapacity = 1024;
  static constexpr std::chrono::milliseconds ReplyTimeout{2000};
  // The nominal size counts the IPv4 and ICMP headers; the rest is payload.
  static constexpr std::int64_t HeaderBytes = 28;

  IcmpEchoSolo(std::shared_ptr<const BlockEnv> env, BlockSpec spec);

  boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override;
  // Every row since the last flush, whatever the mode: 0 or 1 fragment.
  std::int32_t Flush(std::int32_t mode, std::int64_t sentCount) override;

  // The zero payload of a request of nominal `size`.
  static std::vector<std::uint8_t> Payload(std::int64_t size);
  // The pacing interval of `rateHz` requests a second, in 100 ns units.
  static std::int64_t IntervalTicks(std::int64_t rateHz) noexcept { return 10'000'000 / rateHz; }

 private:
  boost::asio::awaitable<void> LoopAsync(dravin::StopToken token);
  void WriteRow(std::int64_t size, std::int64_t t1, std::optional<std::int64_t> t4);

  // A row is appended and then filled column by column; this keeps a flush
  // from taking it in between, with its values still unwritten.
  std::mutex rowMutex_;
  DriverLog log_;
  std::int32_t seq_;
  std::int32_t size_;
  std::int32_t t1_;
  std::int32_t t4_;
};

}  // namespace varnel
