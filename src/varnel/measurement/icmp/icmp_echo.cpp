#include "varnel/measurement/icmp/icmp_echo.hpp"

#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/stop_aware.hpp"
#include "dravin/identity/crypto.hpp"

namespace varnel {

namespace asio = boost::asio;

namespace IcmpPacket {

std::uint16_t Checksum(std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> Request(bool v6, std::uint16_t identifier, std::uint16_t sequence,
                                  std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> packet(HeaderSize + payload.size(), 0);
  packet[0] = v6 ? EchoRequestV6 : EchoRequestV4;
  packet[4] = static_cast<std::uint8_t>(identifier >> 8);
  packet[5] = static_cast<std::uint8_t>(identifier);
  packet[6] = static_cast<std::uint8_t>(sequence >> 8);
  packet[7] = static_cast<std::uint8_t>(sequence);
  std::copy(payload.begin(), payload.end(), packet.begin() + HeaderSize);
  if (!v6) {
    const std::uint16_t sum = Checksum(packet);
    packet[2] = static_cast<std::uint8_t>(sum >> 8);
    packet[3] = static_cast<std::uint8_t>(sum);
  }
  return packet;
}

bool IsReplyTo(std::span<const std::uint8_t> packet, bool v6, bool withIpHeader,
               std::optional<std::uint16_t> identifier, std::uint16_t sequence) noexcept {
  if (withIpHeader) {
    // IPv4 header length in 32-bit words, low nibble of the first byte.
    if (packet.empty()) return false;
    const std::size_t ipHeader = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    if ((packet[0] >> 4) != 4 || ipHeader < 20 || packet.size() < ipHeader) return false;
    packet = packet.subspan(ipHeader);
  }
  if (packet.size() < HeaderSize) return false;
  const std::uint8_t replyType = v6 ? EchoReplyV6 : EchoReplyV4;
  if (packet[0] != replyType || packet[1] != 0) return false;
  const auto id = static_cast<std::uint16_t>(packet[4] << 8 | packet[5]);
  const auto seq = static_cast<std::uint16_t>(packet[6] << 8 | packet[7]);
  if (identifier && id != *identifier) return false;
  return seq == sequence;
}

bool Matches(std::span<const std::uint8_t> packet, const asio::ip::address& source,
             const Expected& expected) noexcept {
  // Compared without the IPv6 scope: a reply from fe80::1 carries the
  // interface the target was reached on, or none at all.
  const bool fromTarget = expected.Target.is_v6()
                              ? source.is_v6() && source.to_v6().to_bytes() == expected.Target.to_v6().to_bytes()
                              : source.is_v4() && source == expected.Target;
  return fromTarget && IsReplyTo(packet, expected.Target.is_v6(), expected.WithIpHeader, expected.Identifier,
                                 expected.Sequence);
}

bool DrainForReply(const Receive& receive, const std::optional<Expected>& expected) {
  std::array<std::uint8_t, 2048> buffer{};
  for (std::size_t read = 0; read < DrainLimit; ++read) {
    const std::optional<Received> datagram = receive(buffer);
    if (!datagram) return false;
    const std::span<const std::uint8_t> packet(buffer.data(), std::min(datagram->Size, buffer.size()));
    if (expected && Matches(packet, datagram->Source, *expected)) return true;
  }
  return false;
}

}  // namespace IcmpPacket

namespace {

// A socket of the given type for ICMP of the family, or -1 with errno.
int OpenSocket(bool v6, int type) {
  const int family = v6 ? AF_INET6 : AF_INET;
  const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

bool IsRefusal(int error) { return error == EACCES || error == EPERM; }

std::string Family(bool v6) { return v6 ? "ICMPv6" : "ICMP"; }

// The destination as a socket address; `length` is set to its size.
sockaddr_storage SocketAddress(const asio::ip::address& address, socklen_t& length) {
  sockaddr_storage storage{};
  if (address.is_v6()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
    in6->sin6_scope_id = address.to_v6().scope_id();
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&in4->sin_addr, bytes.data(), bytes.size());
    length = sizeof(sockaddr_in);
  }
  return storage;
}

// The sender of a received datagram; the unspecified address for a family
// that is neither.
asio::ip::address SourceOf(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
    asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return asio::ip::address_v6(bytes, in6.sin6_scope_id);
  }
  if (from.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(from);
    asio::ip::address_v4::bytes_type bytes{};
    std::memcpy(bytes.data(), &in4.sin_addr, bytes.size());
    return asio::ip::address_v4(bytes);
  }
  return {};
}

// Leaves a raw socket only the echo replies of its family: it would
// otherwise be handed every ICMP message the host receives. Best effort:
// the reply check does not rely on it.
void FilterToEchoReplies(int fd, bool v6) {
  if (v6) {
    icmp6_filter filter{};
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(IcmpPacket::EchoReplyV6, &filter);
    (void)::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  } else {
    // A set bit blocks its type.
    icmp_filter filter{};
    filter.data = ~(1U << IcmpPacket::EchoReplyV4);
    (void)::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  }
}

}  // namespace

std::shared_ptr<IcmpEcho> IcmpEcho::Open(const asio::any_io_executor& executor, bool v6) {
  SocketKind kind = SocketKind::Datagram;
  int fd = OpenSocket(v6, SOCK_DGRAM);
  if (fd < 0 && IsRefusal(errno)) {
    const int datagramError = errno;
    kind = SocketKind::Raw;
    fd = OpenSocket(v6, SOCK_RAW);
    if (fd < 0 && IsRefusal(errno)) {
      throw dravin::PlatformNotSupportedException(
          "open an " + Family(v6) + " echo socket: the datagram socket was refused (" +
          std::strerror(datagramError) + ") and so was the raw socket (" + std::strerror(errno) + ")");
    }
  }
  if (fd < 0) dravin::ThrowErrno(errno, "open an " + Family(v6) + " echo socket");

  // A raw socket sees every host's echo traffic: a random identifier tells
  // our replies from those of other pingers. A datagram socket's
  // identifier is the kernel's.
  std::uint16_t identifier = 0;
  if (kind == SocketKind::Raw) {
    FilterToEchoReplies(fd, v6);
    std::array<std::uint8_t, 2> random{};
    dravin::Crypto::RandomBytes(random);
    identifier = static_cast<std::uint16_t>(random[0] << 8 | random[1]);
  }
  return std::shared_ptr<IcmpEcho>(new IcmpEcho(asio::make_strand(executor), fd, v6, kind, identifier));
}

IcmpEcho::IcmpEcho(Strand strand, int fd, bool v6, SocketKind kind, std::uint16_t identifier)
    : strand_(std::move(strand)), descriptor_(strand_, fd), v6_(v6), kind_(kind), identifier_(identifier) {}

IcmpEcho::~IcmpEcho() {
  boost::system::error_code ignored;
  descriptor_.close(ignored);
}

asio::awaitable<IcmpEcho::Status> IcmpEcho::EchoAsync(asio::ip::address destination, std::chrono::nanoseconds timeout,
                                                      dravin::TimeProvider& time, std::vector<std::uint8_t> payload,
                                                      dravin::StopToken token) {
  if (destination.is_v6() != v6_) {
    throw dravin::ArgumentException("an " + Family(v6_) + " echo socket cannot reach " + destination.to_string());
  }
  co_return co_await asio::co_spawn(
      strand_, EchoOnStrandAsync(std::move(destination), timeout, time, std::move(payload), std::move(token)),
      asio::use_awaitable);
}

asio::awaitable<IcmpEcho::Status> IcmpEcho::EchoOnStrandAsync(asio::ip::address destination,
                                                              std::chrono::nanoseconds timeout,
                                                              dravin::TimeProvider& time,
                                                              std::vector<std::uint8_t> payload,
                                                              dravin::StopToken token) {
  token.ThrowIfStopRequested();
  const std::uint16_t sequence = sequence_++;
  const IcmpPacket::Receive receive = [this](std::span<std::uint8_t> buffer) { return ReceiveOne(buffer); };
  // Replies to earlier requests that came after their time-out.
  IcmpPacket::DrainForReply(receive, std::nullopt);
  const bool raw = kind_ == SocketKind::Raw;
  const IcmpPacket::Expected expected{destination, raw && !v6_,
                                      raw ? std::optional<std::uint16_t>(identifier_) : std::nullopt, sequence};

  const std::vector<std::uint8_t> request = IcmpPacket::Request(v6_, identifier_, sequence, payload);
  socklen_t length = 0;
  const sockaddr_storage to = SocketAddress(destination, length);
  ssize_t sent;
  do {
    sent = ::sendto(descriptor_.native_handle(), request.data(), request.size(), 0,
                    reinterpret_cast<const sockaddr*>(&to), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) co_return Status::Failed;

  dravin::StopSource wait = dravin::StopSource::Linked({token});
  // The deadline's wait needs no strand: it only stops a source, which any
  // thread may do. Kept off it, no copy of the strand's executor ends up
  // in the time source's hands on another thread.
  wait.StopAfter(strand_.get_inner_executor(), time, timeout);
  for (;;) {
    try {
      // Looked at before every wait: under a flood the socket is always
      // readable, and only this check ends the request on time.
      wait.Token().ThrowIfStopRequested();
      auto [error] = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                                     asio::as_tuple(dravin::StopAware(wait.Token())));
      if (error) co_return Status::Failed;
    } catch (const dravin::OperationCanceledException&) {
      if (token.StopRequested()) throw;
      co_return Status::TimedOut;
    }
    if (IcmpPacket::DrainForReply(receive, expected)) co_return Status::Success;
  }
}

std::optional<IcmpPacket::Received> IcmpEcho::ReceiveOne(std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(descriptor_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n >= 0) return IcmpPacket::Received{static_cast<std::size_t>(n), SourceOf(from)};
    if (errno == EINTR) continue;
    // EAGAIN: nothing more waiting; anything else (an ICMP error queued on
    // the socket) is no reply either.
    return std::nullopt;
  }
}

}  // namespace varnel
