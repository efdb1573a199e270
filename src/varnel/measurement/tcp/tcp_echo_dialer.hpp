#pragma once
// The probe's side of "tcp_echo": one long-lived data connection to the
// agent, reconnected with back-off, carrying stamped requests of random
// size at a fixed rate; the echoes complete the rows (size, t1, t4 of the
// "msg" stream), and a sampler records the connection's kernel statistics
// into "tcp_info".
//
// Per connection a reader, a writer and a sampler run on the link's
// strand; the first of reader or writer to end stops the rest. Every
// connection, a clean one too, is followed by the back-off wait (0.5 to 1 s
// after a connection that was made, growing to 30 s while attempts fail).
// Connection failures are retried without a log line. Sequence numbers go
// on across connections.

#include <cstdint>
#include <memory>
#include <random>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/backoff.hpp"
#include "varnel/measurement/model/block_base.hpp"
#include "varnel/measurement/model/echo_rows.hpp"
#include "varnel/measurement/tcp/tcp_info_recorder.hpp"
#include "varnel/measurement/tcp/tcp_link.hpp"

namespace varnel {

class TcpEchoDialer final : public BlockBase {
 public:
  static constexpr auto BackoffInitial = std::chrono::seconds(1);
  static constexpr auto BackoffMaximum = std::chrono::seconds(30);

  // `random` feeds the back-off's jitter (the cryptographic generator when
  // empty); tests fix it to know each wait.
  TcpEchoDialer(std::shared_ptr<const BlockEnv> env, BlockSpec spec, dravin::Backoff::RandomSource random = {});

  boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override;
  // Echo rows that may leave (all of them on a final flush), with the
  // tcp_info rows since the last flush; 0 or 1 fragment.
  std::int32_t Flush(std::int32_t mode, std::int64_t sentCount) override;

  EchoRows& Rows() noexcept { return rows_; }
  TcpInfoRecorder& TcpInfo() noexcept { return tcpInfo_; }

  // The size of the next request: "min" when it is not below "max", else
  // uniform in [min, max]; never below a stamp.
  static std::int32_t DrawSize(std::int32_t min, std::int32_t max, std::mt19937& random);

 private:
  boost::asio::awaitable<void> ExchangeAsync(std::shared_ptr<TcpLink> link, dravin::StopToken token);
  boost::asio::awaitable<void> WriteRequestsAsync(std::shared_ptr<TcpLink> link, dravin::StopToken token);
  boost::asio::awaitable<void> ReadRepliesAsync(std::shared_ptr<TcpLink> link, dravin::StopToken token);

  EchoRows rows_;
  TcpInfoRecorder tcpInfo_;
  dravin::Backoff::RandomSource random_;
  std::int32_t rateHz_;
  std::int32_t min_;
  std::int32_t max_;
  std::int32_t tcpInfoMs_;
  bool tls_;
  std::mt19937 sizes_;  // the writer's alone
};

}  // namespace varnel
