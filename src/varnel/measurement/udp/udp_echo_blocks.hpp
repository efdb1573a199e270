#pragma once
// The two sides of "udp_echo": small authenticated datagrams sent at a
// fixed rate and echoed, with four stamps per packet.
//
//   probe (UdpEchoDialer)                   agent (UdpEchoListener)
//   t1 = now, request {1, seq, t1}  ---->   t2 = receive stamp
//                                           reply in place, type 2
//   t4 = receive stamp              <----   t3 = now, after the send
//
// The dialer's rows ("size", "t1", "t4", keyed by "seq") wait 2 s after
// their t1 before a periodic flush hands them on, answered or not; a final
// flush takes every row. The reply's own timestamp is never read: t4 is the
// probe's receive stamp of the first reply to that sequence number.
//
// Every dialer's schedule of the process runs on one thread ("udp-echo")
// with its timer slack lowered, so that its sends are not late by the
// pool's other work or by the kernel's grouping of wake-ups; each wait wakes
// a little early and spins to its grid point, so that they are not late by
// the thread's wake-up either. Replies are matched on the multiplexer's
// receive loop. The two meet only in the row store.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "varnel/measurement/model/block_base.hpp"
#include "varnel/measurement/model/echo_rows.hpp"
#include "varnel/measurement/model/row_store.hpp"

namespace varnel {

class DataSession;
class UdpDelivery;

class UdpEchoDialer final : public BlockBase {
 public:
  // Creates the row store and nothing else.
  UdpEchoDialer(std::shared_ptr<const BlockEnv> env, BlockSpec spec);

  // Sends "rate_hz" requests a second until `token` stops (the normal end).
  // BlockFaultException "no data session" when there is none at the start;
  // nothing is then registered or sent.
  boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override;

  // Hands on the rows whose 2 s have passed (all of them for a final flush)
  // as one fragment: 1, or 0 when there are none. The sent count is unused.
  std::int32_t Flush(std::int32_t mode, std::int64_t sentCount) override;

  // The handler under the block's key: stamps t4 of the row a reply names,
  // when the reply carries that row's t1 (a listener returns the request
  // unchanged but for its type and tag).
  void OnDatagram(UdpDelivery& delivery);

  EchoRows& Rows() noexcept { return rows_; }

 private:
  boost::asio::awaitable<void> SendLoopAsync(std::shared_ptr<DataSession> session,
                                             boost::asio::ip::udp::endpoint peer, std::int64_t rateHz,
                                             std::int32_t size, dravin::StopToken token);

  EchoRows rows_;
};

class UdpEchoListener final : public BlockBase {
 public:
  static constexpr std::int32_t Capacity = 0x8000;

  // Creates the row store and nothing else.
  UdpEchoListener(std::shared_ptr<const BlockEnv> env, BlockSpec spec);

  // Answers requests under the block's key until `token` stops.
  boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override;

  // The handler under the block's key: replies to a request at once and
  // records its t2 and t3 in the row of its sequence number.
  void OnDatagram(UdpDelivery& delivery);

  // "t2" and "t3" of the agent's side of "msg", by sequence number; the
  // agent's own business, never flushed by the block.
  RowStore& Rows() noexcept { return rows_; }

 private:
  RowStore rows_;
};

}  // namespace varnel
