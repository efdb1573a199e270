#pragma once
// The connect kind: how long it takes to open a connection to the agent,
// and how opening fails.
//
// ConnectDialer (the probe's side) opens a fresh data connection
// "per_minute" times a minute, paced start to start with no catch-up: the
// TCP connect, the knock and, with "tls", the pinned TLS handshake, but no
// hello; then it closes the connection at once. Each attempt is bounded by
// "timeout_ms" and writes one row of the "conn" stream: "attempt" (the
// row's sequence number), "ts" (its start), "outcome" (ConnectOutcome),
// and only for a connected attempt "tcp_us" and, with TLS, "tls_us".
// A failed attempt is data. Only the block's own stop ends the run, and
// the attempt it interrupts leaves no row.
//
// IdleListener (the agent's side) does nothing but wait for its stop: the
// agent's data port accepts the attempts by itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "varnel/measurement/model/block_base.hpp"
#include "varnel/measurement/tcp/connect_outcome.hpp"
#include "varnel/measurement/model/driver_log.hpp"

namespace varnel {

class ConnectDialer final : public BlockBase {
 public:
  static constexpr std::int32_t LogCapacity = 1024;

  ConnectDialer(std::shared_ptr<const BlockEnv> env, BlockSpec spec);

  boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override;
  // One attempt, bounded by `limit` on the clock's time source, and its
  // row. The block's own stop (`token`) ends it with the cancellation and
  // no row.
  boost::asio::awaitable<void> AttemptAsync(bool tls, std::chrono::milliseconds limit, std::int64_t started,
                                            dravin::StopToken token);
  // Every row since the last flush, whatever the mode: 0 or 1 fragment.
  std::int32_t Flush(std::int32_t mode, std::int64_t sentCount) override;

  // The pacing interval of `perMinute` attempts a minute, in 100 ns units.
  static std::int64_t IntervalTicks(std::int64_t perMinute) noexcept { return 600'000'000 / perMinute; }

 private:
  void WriteRow(std::int64_t started, ConnectOutcome outcome, std::int64_t tcpUs, std::optional<std::int64_t> tlsUs);

  // A row is appended and then filled column by column; this keeps a flush
  // from taking it in between, with its values still unwritten.
  std::mutex rowMutex_;
  DriverLog log_;
  std::int32_t attempt_;
  std::int32_t ts_;
  std::int32_t tcpUs_;
  std::int32_t tlsUs_;
  std::int32_t outcome_;
};

class IdleListener final : public BlockBase {
 public:
  IdleListener(std::shared_ptr<const BlockEnv> env, BlockSpec spec) : BlockBase(std::move(env), std::move(spec)) {}

  boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override;
};

}  // namespace varnel
