#pragma once
// The agent's side of "tcp_echo", and of "hold" without recording: while
// it runs it is the responder of its block key, and for every data
// connection the accepting side hands it, it echoes each message back
// unchanged. Recording, it keeps t2 and t3 of each request by sequence
// number and samples the connection's kernel statistics; it never ships
// rows itself (the listener's flush ships nothing).
//
// Counters of BlockEnv: each message read is received; one too short for
// a stamp is dropped, one that admission refuses is refused (neither is
// echoed, and the connection stays open); each echo written is sent. t3 is
// taken before the echo is written.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "varnel/measurement/model/block_base.hpp"
#include "varnel/measurement/model/row_store.hpp"
#include "varnel/measurement/tcp/tcp_info_recorder.hpp"
#include "varnel/measurement/tcp/tcp_responder_registry.hpp"

namespace varnel {

class TcpEchoListener final : public BlockBase {
 public:
  static constexpr std::int32_t RowCapacity = 32768;

  // `recording` false is the hold listener: no rows, no sampler.
  TcpEchoListener(std::shared_ptr<const BlockEnv> env, BlockSpec spec, bool recording = true);

  // Registers EchoAsync under the block key in env.TcpResponders until the
  // stop, and removes it however the run ends. InvalidOperationException
  // without a registry.
  boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override;

  // The responder: serves one accepted connection until it ends, `token`
  // stops or the block stops.
  boost::asio::awaitable<void> EchoAsync(std::shared_ptr<TcpConnection> connection, dravin::StopToken token);

  // The agent's "msg" rows (t2, t3), or null without recording.
  RowStore* Rows() noexcept { return rows_ ? &*rows_ : nullptr; }
  TcpInfoRecorder* TcpInfo() noexcept { return tcpInfo_ ? &*tcpInfo_ : nullptr; }

 private:
  boost::asio::awaitable<void> EchoLoopAsync(std::shared_ptr<TcpConnection> connection, dravin::StopToken token);

  std::optional<RowStore> rows_;
  std::optional<TcpInfoRecorder> tcpInfo_;
  std::int32_t t2_ = -1;
  std::int32_t t3_ = -1;
  std::int32_t tcpInfoMs_ = 0;
  // The run's token, so that connections end with the block; set before
  // the responder is registered.
  dravin::StopToken runToken_;
};

}  // namespace varnel
