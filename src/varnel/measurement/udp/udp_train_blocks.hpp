#pragma once
// The two sides of "udp_train": a one-way stream of authenticated datagrams
// that the agent sends to the probe at a fixed bit rate, for loss and jitter
// under load.
//
//   probe (TrainDialer)                       agent (TrainListener)
//   3 hellos {3, seq 0..2}          ---->     learns the probe's address
//   t_recv of each seq, first wins  <----     data {3, seq i, t_send}, paced
//
// The dialer keeps one "pkt" row per packet that arrived, addressed by its
// sequence number, and ships them only at the final flush of the phase, in
// fragments of at most 40000 sequence numbers marked "_seq_from" and
// "_seq_to"; the first fragment also carries the one "step" row. A number
// inside a fragment's range without a row is a lost packet.
//
// The listener sends from a thread of its own ("udp-train"), paced by
// TrainPacer against the high-resolution counter of its clock: it sleeps at
// most 1 ms, spins when the next packet is due within 2 ms, and after a
// stall catches up by at most 5 % of a second's packets per pass.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "varnel/measurement/model/block_base.hpp"
#include "varnel/measurement/model/row_store.hpp"

namespace varnel {

class DataSession;
class UdpDelivery;

class TrainDialer final : public BlockBase {
 public:
  static constexpr std::int64_t MinCapacity = 1024;
  static constexpr std::int64_t FragmentRows = 40000;
  static constexpr std::int32_t StepCapacity = 16;
  static constexpr std::int32_t HelloCount = 3;
  static constexpr std::size_t HelloSize = 64;

  // Reads "mbps", "size" and "duration_s" (the errors of the ParamValues
  // accessors when one is missing or mistyped) and creates the row stores.
  TrainDialer(std::shared_ptr<const BlockEnv> env, BlockSpec spec);

  // The number of packets recorded at most: the packets expected from the
  // parameters with a quarter more, held to 1.5 s of the packet-rate
  // ceiling per second of the train, and never below MinCapacity.
  static std::int64_t CapacityFor(double mbps, std::int64_t size, std::int64_t durationS, std::int64_t maxPps);

  // Sends the three hellos and records arriving packets until `token`
  // stops. BlockFaultException "no data session" when there is none.
  boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override;

  // Mode FlushFinal only (any other mode returns 0 and changes nothing):
  // ships the packets up to min(Capacity, sentCount) and the step row;
  // returns the number of fragments, at least 1.
  std::int32_t Flush(std::int32_t mode, std::int64_t sentCount) override;

  // The handler under the block's key: records the first arrival of each
  // packet below the capacity. Only a train packet of the train's "size"
  // counts: the 64-byte hellos reflected back, or packets of another train
  // under the same key and session, are not this train's.
  void OnDatagram(UdpDelivery& delivery);

  std::int64_t Capacity() const noexcept { return capacity_; }
  const RowStore& Packets() const noexcept { return packets_; }
  const RowStore& Steps() const noexcept { return steps_; }
  // MonoClock::NowUs at the start and at the end of the run; 0 until set.
  std::int64_t StartUs() const noexcept { return startUs_.load(); }
  std::int64_t EndUs() const noexcept { return endUs_.load(); }

 private:
  std::int64_t capacity_;
  std::size_t size_;
  RowStore packets_;
  RowStore steps_;
  std::int32_t tRecv_;
  // Written by the run, read by a flush on another task.
  std::atomic<std::int64_t> startUs_{0};
  std::atomic<std::int64_t> endUs_{0};
};

class TrainListener final : public BlockBase {
 public:
  static constexpr std::int64_t MinRows = 1024;
  static constexpr std::int64_t MaxRows = 4'000'000;
  static constexpr std::chrono::seconds PeerWait{5};
  static constexpr std::chrono::milliseconds PeerPoll{50};

  // Reads "mbps", "size" and "duration_s" and creates the row store.
  TrainListener(std::shared_ptr<const BlockEnv> env, BlockSpec spec);

  // The rows of the agent's side: the packets expected with a quarter more,
  // between MinRows and MaxRows.
  static std::int32_t RowsFor(double mbps, std::int64_t size, std::int64_t durationS);

  // Waits for the probe's address, then sends the train for "duration_s"
  // from the "udp-train" thread; ends when the train is sent, or with the
  // sender's failure. BlockFaultException "the peer's address is unknown"
  // when no address comes within PeerWait.
  boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override;

  // The current data session once it knows the peer's UDP end point, polled
  // every PeerPoll on the clock's time source for at most PeerWait.
  boost::asio::awaitable<std::shared_ptr<DataSession>> WaitForPeerAsync(dravin::StopToken token);

  // Sends the train to `peer` for `duration100ns` (units of 100 ns), on the
  // calling thread; returns at its end or when `token` stops, except that a
  // stop during a sleep throws OperationCanceledException.
  void SendTrain(std::shared_ptr<DataSession> session, boost::asio::ip::udp::endpoint peer,
                 std::int64_t duration100ns, dravin::StopToken token);

  // "size" and "t_send" by sequence number; the agent's own business.
  RowStore& Rows() noexcept { return rows_; }
  // Data packets sent so far; any thread, at any time.
  std::int64_t SentCount() const noexcept { return sentCount_.load(); }

 private:
  RowStore rows_;
  std::atomic<std::int64_t> sentCount_{0};
};

}  // namespace varnel
