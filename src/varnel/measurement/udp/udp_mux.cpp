#include "varnel/measurement/udp/udp_mux.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/stop_aware.hpp"
#include "dravin/core/task_handle.hpp"
#include "varnel/measurement/model/block_thread.hpp"

namespace varnel {

namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kReceiveFailed = "udp receive failed";
constexpr std::string_view kBufferSmall = "udp socket buffer smaller than asked";
constexpr std::string_view kErrField = "err";
constexpr std::string_view kCountField = "count";
constexpr std::string_view kBufferField = "buffer";
constexpr std::string_view kBytesField = "bytes";
constexpr std::string_view kWantedField = "wanted";
constexpr std::string_view kReceiveBuffer = "receive";
constexpr std::string_view kSendBuffer = "send";
constexpr const char* kReceiveThread = "udp-rx";
// Datagrams taken without waiting after each wake-up, before the loop
// lets the stop and other work on its thread run.
constexpr int kDrainBatch = 64;
constexpr auto kErrorPause = std::chrono::milliseconds(1);
// Older than this, a kernel arrival stamp says more about the wall clock
// having been set than about the datagram (a full 4 MiB buffer at 1 Gbit/s
// is 34 ms deep).
constexpr std::int64_t kMaxArrivalAgeNs = 100'000'000;
// A reading of the wall clock between two of the monotonic one no further
// apart than this puts the two clocks side by side to half of it.
constexpr std::int64_t kMaxPairingNs = 1'000;
constexpr int kClockPairings = 4;

// The host counter under MonoClock, in nanoseconds.
std::int64_t MonoNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Errors that an ICMP message about an earlier send causes: they say
// nothing about this socket's health.
bool CausedByIcmp(int error) noexcept {
  switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EMSGSIZE:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

std::string ErrorName(int error) {
  if (const char* name = ::strerrorname_np(error)) return name;
  return "errno " + std::to_string(error);
}

// The destination in the socket's own family: an IPv4 peer of a dual-stack
// socket as its mapped IPv6 address, and the reverse.
ip::udp::endpoint InFamily(const ip::udp::endpoint& destination, bool v6) {
  const ip::address address = destination.address();
  if (v6 && address.is_v4()) {
    return {ip::make_address_v6(ip::v4_mapped, address.to_v4()), destination.port()};
  }
  if (!v6 && address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {ip::make_address_v4(ip::v4_mapped, address.to_v6()), destination.port()};
  }
  return destination;
}

}  // namespace

int UdpMux::SizeBuffer(int fd, int forced, int capped, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, capped, &bytes, sizeof bytes) != 0) {
    return -1;
  }
  int doubled = 0;
  socklen_t size = sizeof doubled;
  if (::getsockopt(fd, SOL_SOCKET, capped, &doubled, &size) != 0) return -1;
  return doubled / 2;
}

void UdpMux::SizeBuffers(int fd, const std::string& what, bool& warned) {
  struct Buffer {
    int Forced;
    int Capped;
    std::string_view Name;
  };
  for (const Buffer buffer : {Buffer{SO_RCVBUFFORCE, SO_RCVBUF, kReceiveBuffer}, Buffer{SO_SNDBUFFORCE, SO_SNDBUF, kSendBuffer}}) {
    const int granted = sizer_(fd, buffer.Forced, buffer.Capped, SocketBufferBytes);
    if (granted < 0) dravin::ThrowSocketError(boost::system::error_code(errno, boost::system::system_category()), what);
    if (granted >= SocketBufferBytes || warned) continue;
    warned = true;
    log_.Warn(kBufferSmall, {{std::string(kBufferField), std::string(buffer.Name)},
                             {std::string(kBytesField), static_cast<std::int64_t>(granted)},
                             {std::string(kWantedField), static_cast<std::int64_t>(SocketBufferBytes)}});
  }
}

std::int64_t WarningGate::Note(std::int64_t nowUs) {
  ++pending_;
  if (warned_ && nowUs - lastUs_ < intervalUs_) return 0;
  warned_ = true;
  lastUs_ = nowUs;
  return std::exchange(pending_, 0);
}

struct UdpMux::Socket {
  Socket() : Context(std::make_shared<boost::asio::io_context>(1)), Io(*Context) {}
  // Run by the socket's own thread while its loop runs; shared with that
  // thread, which may outlive the multiplexer by the end of its run.
  std::shared_ptr<boost::asio::io_context> Context;
  ip::udp::socket Io;
  // The descriptor that sends use without touching the Asio object; -1
  // once closed. Guarded by socketsMutex_.
  int Fd = -1;
  bool V6 = false;
  bool Running = false;
};

void UdpDelivery::Reply(std::uint8_t type) {
  Packet[3] = type;
  UdpWire::Seal(Packet, Session.Key());
  mux_.SendFrom(Socket, Sender, Packet);
}

UdpMux::UdpMux(std::shared_ptr<const IDataSessions> sessions, std::shared_ptr<IAdmission> admission, MonoClock clock,
               std::shared_ptr<DataPlaneCounters> counters, dravin::INodeLog& log, ip::address bindAddress,
               std::vector<std::int32_t> ports)
    : sessions_(std::move(sessions)),
      admission_(std::move(admission)),
      clock_(std::move(clock)),
      counters_(std::move(counters)),
      log_(log),
      bindAddress_(std::move(bindAddress)),
      ports_(std::move(ports)) {
  if (!sessions_) throw dravin::ArgumentException("sessions: a UDP multiplexer needs its data sessions");
  if (!counters_) throw dravin::ArgumentException("counters: a UDP multiplexer needs its counters");
  if (ports_.empty()) ports_.push_back(0);
}

UdpMux::~UdpMux() { Dispose(); }

void UdpMux::Bind() {
  std::unique_lock lock(socketsMutex_);
  if (disposed_) throw dravin::ObjectDisposedException("the UDP multiplexer is disposed");
  if (!sockets_.empty()) throw dravin::InvalidOperationException("the UDP multiplexer is bound already");
  const bool v6 = bindAddress_.is_v6();
  std::vector<std::int32_t> bound;
  bool warned = false;
  for (const std::int32_t port : ports_) {
    const std::string what = "udp bind " + bindAddress_.to_string() + " port " + std::to_string(port);
    auto socket = std::make_unique<Socket>();
    boost::system::error_code ec;
    socket->Io.open(v6 ? ip::udp::v6() : ip::udp::v4(), ec);
    if (ec) dravin::ThrowSocketError(ec, what);
    socket->Fd = socket->Io.native_handle();
    socket->V6 = v6;
    Socket& entry = *socket;
    sockets_.push_back(std::move(socket));
    SizeBuffers(entry.Fd, what, warned);
    // The kernel's arrival stamp of each datagram; without it, the receive
    // stamp is taken when the loop gets to the datagram.
    const int on = 1;
    ::setsockopt(entry.Fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (v6) {
      entry.Io.set_option(ip::v6_only(false), ec);
      if (ec) dravin::ThrowSocketError(ec, what);
    }
    // Linux reports no ICMP port-unreachable on an unconnected socket
    // unless asked to, so there is no report to switch off.
    entry.Io.bind(ip::udp::endpoint(bindAddress_, static_cast<unsigned short>(port)), ec);
    if (ec) dravin::ThrowSocketError(ec, what);
    bound.push_back(entry.Io.local_endpoint().port());
  }
  boundPorts_ = std::move(bound);
}

std::vector<std::int32_t> UdpMux::BoundPorts() const {
  std::shared_lock lock(socketsMutex_);
  return boundPorts_;
}

std::size_t UdpMux::SocketCount() const {
  std::shared_lock lock(socketsMutex_);
  return sockets_.size();
}

bool UdpMux::Disposed() const {
  std::shared_lock lock(socketsMutex_);
  return disposed_;
}

void UdpMux::CloseLocked(Socket& socket) noexcept {
  boost::system::error_code ignored;
  socket.Io.close(ignored);
  socket.Fd = -1;
}

void UdpMux::Dispose() noexcept {
  {
    std::unique_lock lock(socketsMutex_);
    if (disposed_) return;
    disposed_ = true;
    // A running loop closes its own socket, on its own thread.
    for (auto& socket : sockets_) {
      if (!socket->Running) CloseLocked(*socket);
    }
  }
  disposeSource_.RequestStop();
}

boost::asio::awaitable<void> UdpMux::RunAsync(dravin::StopToken token) {
  auto self = shared_from_this();
  dravin::StopSource loopsStop = dravin::StopSource::Linked({token});
  std::vector<std::shared_ptr<boost::asio::io_context>> contexts;
  {
    std::shared_lock lock(socketsMutex_);
    for (const auto& socket : sockets_) contexts.push_back(socket->Context);
  }
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<WorkGuard> work;
  std::vector<std::unique_ptr<BlockThread>> threads;
  std::vector<dravin::TaskHandle<void>> loops;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    // The thread holds the context, not the multiplexer: should the last
    // hold on the multiplexer go with a loop's frame, on that very thread,
    // the context it runs in stays until run returns.
    const auto& context = contexts[i];
    context->restart();
    work.push_back(boost::asio::make_work_guard(*context));
    loops.push_back(dravin::Spawn(context->get_executor(), ReceiveLoopAsync(i, loopsStop.Token())));
    threads.push_back(std::make_unique<BlockThread>(kReceiveThread, [context] { context->run(); }));
  }
  std::exception_ptr failure;
  for (const auto& loop : loops) {
    try {
      co_await loop.WaitAsync();
    } catch (...) {
      if (!failure) failure = std::current_exception();
      loopsStop.RequestStop();
    }
  }
  work.clear();
  for (auto& thread : threads) thread->Join();
  if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> UdpMux::ReceiveLoopAsync(std::size_t index, dravin::StopToken token) {
  auto self = shared_from_this();
  Socket* socket = nullptr;
  {
    std::unique_lock lock(socketsMutex_);
    if (disposed_ || index >= sockets_.size() || sockets_[index]->Fd < 0) co_return;
    socket = sockets_[index].get();
    socket->Running = true;
  }
  const dravin::StopSource stop = dravin::StopSource::Linked({token, disposeSource_.Token()});
  const dravin::StopToken stopToken = stop.Token();
  const int fd = socket->Fd;

  struct CloseOnExit {
    UdpMux& mux;
    Socket& socket;
    ~CloseOnExit() {
      std::unique_lock lock(mux.socketsMutex_);
      socket.Running = false;
      if (mux.disposed_) CloseLocked(socket);
    }
  } closeOnExit{*this, *socket};

  std::array<std::uint8_t, ReceiveBufferBytes> buffer;
  ip::udp::endpoint sender;
  // Aligned for cmsghdr (whose first member is a size_t) by a union, not
  // alignas: g++ 12 does not honour alignas on a coroutine's local, but
  // lays out a type's own alignment.
  union {
    std::size_t Align;
    std::uint8_t Bytes[CMSG_SPACE(sizeof(timespec))];
  } control;
  static_assert(alignof(decltype(control)) >= alignof(cmsghdr));
  iovec span{buffer.data(), buffer.size()};
  try {
    while (!stopToken.StopRequested()) {
      // Whatever is queued, each datagram stamped with its arrival, then a
      // wait for more.
      bool paused = false;
      int taken = 0;
      for (; taken < kDrainBatch && !stopToken.StopRequested(); ++taken) {
        msghdr message{};
        message.msg_name = sender.data();
        message.msg_namelen = static_cast<socklen_t>(sender.capacity());
        message.msg_iov = &span;
        message.msg_iovlen = 1;
        message.msg_control = control.Bytes;
        message.msg_controllen = sizeof control.Bytes;
        const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (n < 0) {
          const int error = errno;
          if (error == EAGAIN || error == EWOULDBLOCK) break;
          if (error == EINTR) continue;
          ReceiveFailed(error);
          paused = !CausedByIcmp(error);
          break;
        }
        sender.resize(message.msg_namelen);
        Dispatch(index, buffer, static_cast<std::size_t>(n), sender, ArrivalUs(&message));
      }
      if (paused) {
        // A persistent error must not turn the loop into a busy spin.
        boost::asio::steady_timer pause(socket->Io.get_executor(), kErrorPause);
        co_await pause.async_wait(boost::asio::as_tuple(dravin::StopAware(stopToken)));
        continue;
      }
      if (taken == kDrainBatch) {
        // More may be queued, whose wake-up has been had: look again after
        // letting the stop and the pauses run.
        co_await boost::asio::post(socket->Io.get_executor(), boost::asio::use_awaitable);
        continue;
      }
      auto [ec] = co_await socket->Io.async_wait(ip::udp::socket::wait_read,
                                                 boost::asio::as_tuple(dravin::StopAware(stopToken)));
      if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor) break;
      if (ec && !CausedByIcmp(ec.value())) {
        ReceiveFailed(ec.value());
        boost::asio::steady_timer pause(socket->Io.get_executor(), kErrorPause);
        co_await pause.async_wait(boost::asio::as_tuple(dravin::StopAware(stopToken)));
      }
    }
  } catch (const dravin::OperationCanceledException&) {
    // Our stop, or the multiplexer's disposal: the normal end.
  }
}

std::int64_t UdpMux::ArrivalUs(const msghdr* message) const {
  if (!clock_.OnHostCounter()) return clock_.NowUs();
  const cmsghdr* stamp = CMSG_FIRSTHDR(message);
  while (stamp != nullptr && (stamp->cmsg_level != SOL_SOCKET || stamp->cmsg_type != SCM_TIMESTAMPNS)) {
    stamp = CMSG_NXTHDR(const_cast<msghdr*>(message), const_cast<cmsghdr*>(stamp));
  }
  if (stamp == nullptr) return clock_.NowUs();
  timespec arrived{};
  std::memcpy(&arrived, CMSG_DATA(stamp), sizeof arrived);
  const std::int64_t arrivedNs = static_cast<std::int64_t>(arrived.tv_sec) * 1'000'000'000 + arrived.tv_nsec;
  // The kernel stamps on the wall clock, so only the datagram's age on it
  // is taken, against a reading of both clocks at one moment: a reading
  // that a preemption has pulled apart would age the datagram by the
  // preemption, and is taken again.
  for (int attempt = 0; attempt < kClockPairings; ++attempt) {
    const std::int64_t beforeNs = MonoNs();
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const std::int64_t afterNs = MonoNs();
    if (afterNs - beforeNs > kMaxPairingNs) continue;
    const std::int64_t ageNs = static_cast<std::int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec - arrivedNs;
    // A wall clock set between the arrival and now leaves the stamp at now.
    if (ageNs < 0 || ageNs >= kMaxArrivalAgeNs) break;
    return (beforeNs + (afterNs - beforeNs) / 2 - ageNs) / 1000;
  }
  return clock_.NowUs();
}

void UdpMux::ReceiveFailed(int error) {
  if (CausedByIcmp(error)) return;
  std::int64_t count;
  {
    std::lock_guard lock(warningMutex_);
    count = warnings_.Note(clock_.NowUs());
  }
  if (count > 0) log_.Warn(kReceiveFailed, {{std::string(kErrField), ErrorName(error)}, {std::string(kCountField), count}});
}

void UdpMux::Dispatch(std::size_t socket, std::span<std::uint8_t> buffer, std::size_t length,
                      const ip::udp::endpoint& sender, std::int64_t receivedUs) {
  DataPlaneCounters& counters = *counters_;
  DataPlaneCounters::Bump(counters.Received);
  const std::span<std::uint8_t> packet = buffer.first(std::min(length, buffer.size()));
  UdpHeader header;
  if (!UdpWire::TryParse(packet, header)) return DataPlaneCounters::Bump(counters.Dropped);
  const auto handler = handlers_->Find(static_cast<std::uint32_t>(header.Key));
  if (!handler) return DataPlaneCounters::Bump(counters.Dropped);
  const auto session = sessions_->Find(header.SessionId);
  if (!session) return DataPlaneCounters::Bump(counters.Dropped);
  if (!UdpWire::Verify(packet, session->Key())) return DataPlaneCounters::Bump(counters.Dropped);
  if (admission_) {
    const std::int32_t verdict = admission_->Admit(*session, header, sender, receivedUs);
    if (verdict == IAdmission::Drop) return DataPlaneCounters::Bump(counters.Dropped);
    if (verdict == IAdmission::Refuse) return DataPlaneCounters::Bump(counters.Refused);
  }
  UdpDelivery delivery(*this, socket, sender, counters, *session, receivedUs, packet, header);
  (*handler)(delivery);
}

void UdpMux::Send(const ip::udp::endpoint& destination, std::span<const std::uint8_t> bytes) {
  std::shared_lock lock(socketsMutex_);
  if (disposed_) return;
  if (sockets_.empty()) throw dravin::ArgumentOutOfRangeException("the UDP multiplexer has no socket to send from");
  SendLocked(*sockets_.front(), destination, bytes, SendRetryWaitMs);
}

void UdpMux::SendFrom(std::size_t socket, const ip::udp::endpoint& destination, std::span<const std::uint8_t> bytes) {
  std::shared_lock lock(socketsMutex_);
  if (disposed_ || socket >= sockets_.size()) return;
  SendLocked(*sockets_[socket], destination, bytes, 0);
}

bool UdpMux::SendLocked(const Socket& socket, const ip::udp::endpoint& destination,
                        std::span<const std::uint8_t> bytes, int retryWaitMs) {
  if (socket.Fd < 0) return false;
  const ip::udp::endpoint to = InFamily(destination, socket.V6);
  for (int attempt = 0;; ++attempt) {
    const ssize_t n = ::sendto(socket.Fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                               static_cast<socklen_t>(to.size()));
    if (n >= 0) {
      DataPlaneCounters::Bump(counters_->Sent);
      return true;
    }
    const int error = errno;
    if (error == EINTR && attempt < 2) continue;
    const bool full = error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
    if (!full) return false;
    if (attempt > 0 || retryWaitMs <= 0) {
      localDrops_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // The kernel had no room: give the buffer a moment to drain, once,
    // rather than report local congestion as loss on the path.
    pollfd writable{socket.Fd, POLLOUT, 0};
    ::poll(&writable, 1, retryWaitMs);
  }
}

}  // namespace varnel
