#pragma once
// The agent's side of tcp_bulk: serves every data connection that arrives
// with the block's key, with the opposite transfer of the dialer's: it
// sends when the direction is "rev" and receives otherwise (so on a
// "bidir" line task both sides receive). It runs until it is stopped.
//
// Each connection's transfer is cut "duration_s" + 3 s after it began, so
// a dialer that never stops sending (or reading) cannot hold the agent
// past its phase. A sending connection is paced to BlockEnv::MaxMbps
// divided by "streams" (and shares BlockEnv::BulkPacer when there is
// one). The block counts one Sent per write and one
// Received per read in BlockEnv::Counters. The first connection of the
// block starts its tcp_info recorder (side 1); nothing ships those rows,
// as the default Flush hands on nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "varnel/measurement/model/block_base.hpp"
#include "varnel/measurement/tcp/tcp_info_recorder.hpp"
#include "varnel/measurement/tcp/tcp_responder_registry.hpp"

namespace varnel {

class TcpBulkListener final : public BlockBase {
 public:
  // How long past "duration_s" a connection's transfer may go on.
  static constexpr std::chrono::seconds TransferGrace{3};

  // Starts nothing. The env needs a TcpResponders registry by the time the
  // block runs.
  TcpBulkListener(std::shared_ptr<const BlockEnv> env, BlockSpec spec);

  // Registers HandleAsync under the block key, waits for the stop, and
  // removes the registration whatever ends the wait.
  boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override;

  // The TcpResponder: one connection's transfer, until the peer closes,
  // a transport fault, the block's stop, `token`, or the time limit.
  // Transport faults end it quietly; any other failure is passed on.
  boost::asio::awaitable<void> HandleAsync(std::shared_ptr<TcpConnection> connection, dravin::StopToken token);

  // The agent's "tcp_info" rows.
  TcpInfoRecorder& TcpInfo() noexcept { return tcpInfo_; }

 private:
  boost::asio::awaitable<void> TransferAsync(std::shared_ptr<TcpConnection> connection, dravin::StopToken token);

  TcpInfoRecorder tcpInfo_;
  // 0 until the first connection claims the recorder.
  std::atomic<std::int32_t> firstConnection_{0};
  // Written before the responder is registered, read only by responders.
  dravin::StopToken runToken_;
};

}  // namespace varnel
