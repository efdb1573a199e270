#pragma once
// All UDP measurement traffic of one peer session: a few sockets, one
// receive loop per socket, and a dispatcher that checks every datagram
// before the block that owns its key sees it:
//
//   parse (size, magic, version, type) -> handler by key -> data session by
//   id -> tag -> admission (when there is one) -> handler
//
// A datagram that fails any check is counted as dropped and never answered
// nor logged. Handlers run on the receive loop, one datagram after the
// other per socket; UdpDelivery::Reply answers in place from the receive
// buffer, so the receive path allocates nothing per datagram.
//
// Each socket's loop runs on a thread of its own ("udp-rx"), not on the
// session's pool: a datagram is received, stamped, handled and answered on
// the thread that the kernel woke for it, with no hand-off to another
// thread in between, which would add its wake-up to every RTT.
//
// Using it from a block:
//
//   auto mux = Env().Mux;
//   auto registration = mux->Handlers().Register(Spec().Key(),
//       [self](UdpDelivery& d) { self->OnDatagram(d); });   // self: SharedFrom(this)
//   UdpWire::Write(buffer, header, session->Key());
//   mux->Send(PeerEndPoint(Spec().Port()), buffer);
//
// Lifetime: the owner (the agent connection) makes it with make_shared,
// binds it, runs RunAsync as one of the session's tasks and disposes it when
// the session ends. Dispose closes the sockets (a running loop closes its
// own on its way out) and makes every later Send a no-op, so a block left
// running after its stop, which still holds the multiplexer, sends nothing
// and frees nothing under anyone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dravin/core/node_log.hpp"
#include "dravin/core/stop_token.hpp"
#include "varnel/measurement/model/admission.hpp"
#include "varnel/measurement/model/data_plane_counters.hpp"
#include "varnel/measurement/model/data_session.hpp"
#include "varnel/measurement/model/mono_clock.hpp"
#include "varnel/measurement/udp/udp_handler_map.hpp"
#include "varnel/protocol/udp_wire.hpp"

struct msghdr;

namespace varnel {

class UdpMux;

// One datagram as a handler sees it; valid only during the handler call
// (it views the receive buffer, which the next datagram overwrites).
class UdpDelivery {
 public:
  // The index of the receiving socket among the multiplexer's sockets.
  const std::size_t Socket;
  const boost::asio::ip::udp::endpoint& Sender;
  DataPlaneCounters& Counters;
  const DataSession& Session;
  // When the datagram arrived, on the MonoClock: the kernel's arrival
  // stamp where the socket gives one (so that no wake-up of the receiving
  // thread is in it), else MonoClock::NowUs when the receive completed.
  const std::int64_t ReceivedUs;
  // The whole datagram, writable in place.
  const std::span<std::uint8_t> Packet;
  const UdpHeader Header;

  // Writes `type` into the datagram's type byte, seals it again under the
  // session key and sends it back to Sender from the receiving socket. A
  // datagram the kernel does not take is lost at once and not counted: the
  // receive loop never waits for room in the send buffer.
  void Reply(std::uint8_t type);

 private:
  friend class UdpMux;
  UdpDelivery(UdpMux& mux, std::size_t socket, const boost::asio::ip::udp::endpoint& sender,
              DataPlaneCounters& counters, const DataSession& session, std::int64_t receivedUs,
              std::span<std::uint8_t> packet, const UdpHeader& header)
      : Socket(socket),
        Sender(sender),
        Counters(counters),
        Session(session),
        ReceivedUs(receivedUs),
        Packet(packet),
        Header(header),
        mux_(mux) {}

  UdpMux& mux_;
};

// At most one warning per interval; the warning carries how many errors
// it stands for. Plain logic, fed with the clock's stamps.
class WarningGate {
 public:
  explicit WarningGate(std::int64_t intervalUs = 1'000'000) : intervalUs_(intervalUs) {}
  // Counts one error at `nowUs`; when a warning is due, returns how many
  // errors it reports (this one included), else 0.
  std::int64_t Note(std::int64_t nowUs);

 private:
  std::int64_t intervalUs_;
  std::int64_t lastUs_ = 0;
  bool warned_ = false;
  std::int64_t pending_ = 0;
};

// Sizes one buffer of socket `fd`: asks for `bytes` with option `forced`,
// else with `capped`, and gives the size granted (the read-back value, which
// the kernel doubles, halved), or -1 with errno set when both are refused.
using UdpBufferSizer = std::function<int(int fd, int forced, int capped, int bytes)>;

class UdpMux : public std::enable_shared_from_this<UdpMux> {
 public:
  static constexpr int SocketBufferBytes = 4 * 1024 * 1024;
  // The system's setsockopt and getsockopt.
  static int SizeBuffer(int fd, int forced, int capped, int bytes);
  static constexpr std::size_t ReceiveBufferBytes = 1536;
  // How long Send waits for room in a full send buffer before its one
  // retry: no longer than the train sender may ever block, since the wait
  // comes with every datagram the kernel does not take. A reply never
  // waits: it runs on the receive loop, which the next datagram waits for.
  static constexpr int SendRetryWaitMs = 1;

  // `ports` empty: one socket on an ephemeral port. `sessions` and
  // `counters` are required; `admission` may be null.
  UdpMux(std::shared_ptr<const IDataSessions> sessions, std::shared_ptr<IAdmission> admission, MonoClock clock,
         std::shared_ptr<DataPlaneCounters> counters, dravin::INodeLog& log, boost::asio::ip::address bindAddress,
         std::vector<std::int32_t> ports = {});
  ~UdpMux();
  UdpMux(const UdpMux&) = delete;
  UdpMux& operator=(const UdpMux&) = delete;

  // Opens and binds one socket per port: 4 MiB receive and send buffers
  // (the forcing options first, then the capped ones), dual-stack for an
  // IPv6 address. A failure is thrown (SocketException); sockets bound
  // before it stay until Dispose, and BoundPorts stays empty. A buffer
  // that the host's limits keep smaller is warned about once per Bind:
  // the probe's own drops would otherwise read as loss on the path.
  void Bind();

  // Replaces SizeBuffer for the next Bind; a test stands in with it for a
  // host whose limits are lower than this one's.
  void SetBufferSizer(UdpBufferSizer sizer) { sizer_ = std::move(sizer); }

  // Runs a receive loop on every socket until `token` stops, the sockets are
  // closed or a loop fails (a handler's failure ends its loop, and the
  // others are then stopped; the failure is rethrown).
  boost::asio::awaitable<void> RunAsync(dravin::StopToken token);
  boost::asio::awaitable<void> ReceiveLoopAsync(std::size_t socket, dravin::StopToken token);

  // Checks and delivers one datagram of `length` bytes at the start of
  // `buffer`, received on socket `socket`.
  void Dispatch(std::size_t socket, std::span<std::uint8_t> buffer, std::size_t length,
                const boost::asio::ip::udp::endpoint& sender, std::int64_t receivedUs);

  // Sends `bytes` as one datagram from the first socket; any task. A
  // datagram the kernel does not take is lost and not counted as sent.
  // ArgumentOutOfRangeException when no socket is bound; nothing at all
  // once disposed.
  void Send(const boost::asio::ip::udp::endpoint& destination, std::span<const std::uint8_t> bytes);

  UdpHandlerMap& Handlers() noexcept { return *handlers_; }
  DataPlaneCounters& Counters() noexcept { return *counters_; }
  const std::shared_ptr<DataPlaneCounters>& CountersPtr() const noexcept { return counters_; }
  // The local port of every socket, in port order; empty until Bind has
  // bound them all.
  std::vector<std::int32_t> BoundPorts() const;
  std::size_t SocketCount() const;
  // Datagrams the kernel would not take even after the retry (a full send
  // buffer); counted apart from the four counters.
  std::int64_t LocalDrops() const noexcept { return localDrops_.load(std::memory_order_relaxed); }

  // Closes every socket; later sends do nothing. Repeating it does nothing.
  void Dispose() noexcept;
  bool Disposed() const;

 private:
  friend class UdpDelivery;
  struct Socket;

  void SendFrom(std::size_t socket, const boost::asio::ip::udp::endpoint& destination,
                std::span<const std::uint8_t> bytes);
  // Caller holds socketsMutex_ (shared at least).
  bool SendLocked(const Socket& socket, const boost::asio::ip::udp::endpoint& destination,
                  std::span<const std::uint8_t> bytes, int retryWaitMs);
  void ReceiveFailed(int error);
  // The receive stamp of a datagram just taken with `message`: its arrival
  // on the kernel's stamp where the socket has one, else now.
  std::int64_t ArrivalUs(const msghdr* message) const;
  void SizeBuffers(int fd, const std::string& what, bool& warned);
  static void CloseLocked(Socket& socket) noexcept;

  std::shared_ptr<const IDataSessions> sessions_;
  std::shared_ptr<IAdmission> admission_;
  MonoClock clock_;
  std::shared_ptr<DataPlaneCounters> counters_;
  dravin::INodeLog& log_;
  boost::asio::ip::address bindAddress_;
  std::vector<std::int32_t> ports_;
  UdpBufferSizer sizer_ = &UdpMux::SizeBuffer;
  std::shared_ptr<UdpHandlerMap> handlers_ = UdpHandlerMap::Create();
  dravin::StopSource disposeSource_;
  std::atomic<std::int64_t> localDrops_{0};

  // Guards the sockets' descriptors against closing while a send uses them.
  mutable std::shared_mutex socketsMutex_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::vector<std::int32_t> boundPorts_;
  bool disposed_ = false;

  std::mutex warningMutex_;
  WarningGate warnings_;
};

}  // namespace varnel
