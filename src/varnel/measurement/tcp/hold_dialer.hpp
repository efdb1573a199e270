#pragma once
// The probe's side of "hold": one long-lived TLS data connection (always
// with the hello), a 12-byte stamped heartbeat every "heartbeat_s" seconds
// from one period after it came up, and one "hold" row per event, each
// with the connection's lifetime so far:
//
//   0 connected   right after TCP, knock, TLS and hello (lifetime 0)
//   1 message     each message read back from the connection
//   2 reset       the connection failed after it had been made
//   3 stopped     the block was stopped while the connection was up
//
// Attempts that fail before a connection is made record nothing and are
// retried silently with the back-off (1 s doubling to 30 s); after a
// connection that was up the wait is 0.5 to 1 s.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/backoff.hpp"
#include "varnel/measurement/model/block_base.hpp"
#include "varnel/measurement/model/driver_log.hpp"
#include "varnel/measurement/tcp/tcp_link.hpp"

namespace varnel {

class HoldDialer final : public BlockBase {
 public:
  static constexpr std::int32_t LogCapacity = 1024;
  static constexpr std::uint8_t EventConnected = 0;
  static constexpr std::uint8_t EventMessage = 1;
  static constexpr std::uint8_t EventReset = 2;
  static constexpr std::uint8_t EventStopped = 3;
  // What a hold raises when the agent ends the connection.
  static constexpr const char* PeerClosedMessage = "the peer closed the connection";

  // `random` feeds the back-off's jitter (the cryptographic generator when
  // empty).
  HoldDialer(std::shared_ptr<const BlockEnv> env, BlockSpec spec, dravin::Backoff::RandomSource random = {});

  boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override;
  // Every row appended since the last flush that the ring still holds,
  // time column "ts"; 0 or 1 fragment whatever the mode.
  std::int32_t Flush(std::int32_t mode, std::int64_t sentCount) override;

  // Appends one row: the event, `ts`, and max(0, (ts - connectedAt) / 1000).
  void Record(std::uint8_t event, std::int64_t ts, std::int64_t connectedAt);

  DriverLog& Log() noexcept { return log_; }

 private:
  boost::asio::awaitable<void> HoldAsync(std::shared_ptr<TcpLink> link, std::int64_t connectedAt,
                                         dravin::StopToken token);
  boost::asio::awaitable<void> ReadAsync(std::shared_ptr<TcpLink> link, std::int64_t connectedAt,
                                         dravin::StopToken token);
  boost::asio::awaitable<void> WriteAsync(std::shared_ptr<TcpLink> link, dravin::StopToken token);

  DriverLog log_;
  std::int32_t ts_;
  std::int32_t event_;
  std::int32_t lifetime_;
  dravin::Backoff::RandomSource random_;
  std::int64_t heartbeatS_;
};

}  // namespace varnel
