#pragma once
// The UDP side of the loopback agent: a multiplexer bound on a loopback
// address and running on its own worker pool, sharing its DataSession with
// the probe side under test, and a plain socket for crafting datagrams.
//
//   auto session = std::make_shared<DataSession>(key, 7);
//   LoopbackUdpMux agent(session, {.LearnPeer = true});
//   auto registration = agent.Mux().Handlers().Register(3, [](UdpDelivery& d) { d.Reply(2); });
//   ... probe-side block sends to agent.EndPoint() ...
//
// Waits are safety limits (kFixtureWait), never measurements.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "support/capturing_log.hpp"
#include "support/loopback_io_thread.hpp"
#include "varnel/measurement/udp/udp_mux.hpp"

namespace varnel::testing {

// Polls `condition` until it holds or `limit` of real time has passed.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = dravin::testing::kFixtureWait);

class LoopbackUdpMux {
 public:
  struct Options {
    // 127.0.0.1, ::1, or ::ffff:127.0.0.1 (a dual-stack IPv6 socket that
    // carries IPv4 loopback traffic).
    std::string Address = "127.0.0.1";
    // Consulted after the peer is learned; null delivers everything.
    std::shared_ptr<IAdmission> Admission;
    // Sets the session's PeerEndPoint from every authenticated datagram,
    // as an agent learns the probe's address from its hellos.
    bool LearnPeer = false;
    // Starts the receive loop at once.
    bool Run = true;
    // Stamps every received datagram (UdpDelivery::ReceivedUs); the host's
    // monotonic clock unless a test gives its blocks' own.
    MonoClock Clock;
  };

  explicit LoopbackUdpMux(std::shared_ptr<DataSession> session) : LoopbackUdpMux(std::move(session), Options()) {}
  LoopbackUdpMux(std::shared_ptr<DataSession> session, Options options);
  // Stop().
  ~LoopbackUdpMux();
  LoopbackUdpMux(const LoopbackUdpMux&) = delete;
  LoopbackUdpMux& operator=(const LoopbackUdpMux&) = delete;

  UdpMux& Mux() noexcept { return *mux_; }
  const std::shared_ptr<UdpMux>& MuxPtr() const noexcept { return mux_; }
  DataPlaneCounters& Counters() noexcept { return mux_->Counters(); }
  dravin::testing::CapturingLog& Log() noexcept { return *log_; }
  const std::shared_ptr<DataSession>& Session() const noexcept { return session_; }
  boost::asio::any_io_executor Executor() noexcept { return pool_->Executor(); }

  // Where to send to reach it: the bound address (IPv4 loopback for the
  // dual-stack form) and the bound port.
  boost::asio::ip::udp::endpoint EndPoint() const;

  // Starts the receive loop (when Options::Run was false).
  void Start();
  // The receive loop's task (empty before Start).
  const dravin::TaskHandle<void>& RunTask() const noexcept { return run_; }
  // Stops the receive loop, waits for it (safety limit) and disposes the
  // multiplexer. Repeating it does nothing.
  void Stop();

 private:
  std::shared_ptr<dravin::testing::CapturingLog> log_ = std::make_shared<dravin::testing::CapturingLog>();
  std::unique_ptr<dravin::WorkerPool> pool_;
  std::shared_ptr<DataSession> session_;
  boost::asio::ip::address address_;
  std::shared_ptr<UdpMux> mux_;
  dravin::StopSource stop_;
  dravin::TaskHandle<void> run_;
  bool started_ = false;
  bool stopped_ = false;
};

// A plain blocking UDP socket on a loopback address, for datagrams that
// no block would send.
class TestUdpSocket {
 public:
  explicit TestUdpSocket(const std::string& address = "127.0.0.1");
  ~TestUdpSocket();
  TestUdpSocket(const TestUdpSocket&) = delete;
  TestUdpSocket& operator=(const TestUdpSocket&) = delete;

  boost::asio::ip::udp::endpoint EndPoint() const;
  void SendTo(const boost::asio::ip::udp::endpoint& to, const std::vector<std::uint8_t>& bytes);
  // The next datagram, or none after `limit`.
  std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds limit = dravin::testing::kFixtureWait);

 private:
  int fd_ = -1;
  boost::asio::ip::udp::endpoint local_;
};

// A datagram of `size` bytes with this header, sealed under `key`.
std::vector<std::uint8_t> MakeDatagram(const UdpHeader& header, const DataPlaneKey& key, std::size_t size = 64);

// A relay on a loopback address between a client (the probe) and one
// server end point (the agent's data plane): what a machine on the path
// sees, so that a test can replay genuine datagrams. Whatever comes from
// the server goes to the client, which is whoever sent last from anywhere
// else; every datagram is kept with the moment it was passed on.
//
//   UdpRelay relay(agentDataPlane);
//   ... the probe is told relay.EndPoint() as the agent's port ...
//   for (const auto& reply : relay.Downstream()) forger.SendTo(*relay.Client(), reply.Bytes);
class UdpRelay {
 public:
  struct Relayed {
    std::vector<std::uint8_t> Bytes;
    // MonoClock::HostNowUs just before it was passed on: whoever it went
    // to cannot have had it earlier.
    std::int64_t PassedUs = 0;
  };

  explicit UdpRelay(const boost::asio::ip::udp::endpoint& server);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  boost::asio::ip::udp::endpoint EndPoint() const { return local_; }
  // The client's end point once it has sent something.
  std::optional<boost::asio::ip::udp::endpoint> Client() const;
  // Client to server and server to client, in the order passed on, from
  // entry `from` on.
  std::vector<Relayed> Upstream(std::size_t from = 0) const;
  std::vector<Relayed> Downstream(std::size_t from = 0) const;

 private:
  void Run();

  int fd_ = -1;
  boost::asio::ip::udp::endpoint local_;
  boost::asio::ip::udp::endpoint server_;
  mutable std::mutex mutex_;
  std::optional<boost::asio::ip::udp::endpoint> client_;
  std::vector<Relayed> upstream_;
  std::vector<Relayed> downstream_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace varnel::testing
