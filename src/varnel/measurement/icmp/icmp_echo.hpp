#pragma once
// Our own small ICMP echo: one request out, and whether its reply came
// back within a time limit.
//
// Which socket: an unprivileged ICMP datagram socket first (allowed when the
// process's group lies in net.ipv4.ping_group_range; the kernel then picks
// the identifier and hands this socket the echo replies that bear it), else a raw
// ICMP socket (needs CAP_NET_RAW; it sees every ICMP packet of the host:
// the kernel filters it to echo replies, and replies are matched by
// identifier, sequence and sender). On either socket a reply counts only
// from the request's own target, and a socket is read at most DrainLimit
// datagrams at a time, so that a flood can neither forge replies nor hold
// the request past its time limit. When neither is
// allowed, opening fails with dravin::PlatformNotSupportedException.
//
// The packet logic (building a request, checksum, recognising our reply) is
// plain code in IcmpPacket, tested without sockets; IcmpEcho is the thin
// socket shell around it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include "dravin/core/stop_token.hpp"
#include "dravin/core/time_provider.hpp"

namespace varnel {

namespace IcmpPacket {

inline constexpr std::size_t HeaderSize = 8;
inline constexpr std::uint8_t EchoRequestV4 = 8;
inline constexpr std::uint8_t EchoReplyV4 = 0;
inline constexpr std::uint8_t EchoRequestV6 = 128;
inline constexpr std::uint8_t EchoReplyV6 = 129;

// The Internet checksum (one's complement of the one's-complement sum of
// 16-bit words, an odd last byte padded with zero).
std::uint16_t Checksum(std::span<const std::uint8_t> bytes) noexcept;

// An echo request: type, code 0, checksum, identifier and sequence (both
// big-endian), then the payload. The checksum is filled in for IPv4; for
// ICMPv6 it covers a pseudo-header that only the kernel knows, and the
// kernel fills it in.
std::vector<std::uint8_t> Request(bool v6, std::uint16_t identifier, std::uint16_t sequence,
                                  std::span<const std::uint8_t> payload);

// Whether `packet` is the echo reply to our request `sequence`. An IPv4 raw
// socket delivers the IP header first (`withIpHeader`); every other socket
// delivers the ICMP message alone. `identifier` none: the kernel matched it
// already (datagram sockets rewrite it to their own).
bool IsReplyTo(std::span<const std::uint8_t> packet, bool v6, bool withIpHeader,
               std::optional<std::uint16_t> identifier, std::uint16_t sequence) noexcept;

// The reply one request waits for: from its target, on a socket of the
// target's family, as the socket delivers it.
struct Expected {
  boost::asio::ip::address Target;
  bool WithIpHeader = false;
  // None on a datagram socket, whose identifier the kernel matched.
  std::optional<std::uint16_t> Identifier;
  std::uint16_t Sequence = 0;
};

// Whether `packet`, received from `source`, is that reply. The source
// counts on every socket: the kernel hands a datagram socket each echo
// reply that bears its identifier, whoever sent it.
bool Matches(std::span<const std::uint8_t> packet, const boost::asio::ip::address& source,
             const Expected& expected) noexcept;

// The most datagrams one drain reads: under a flood of ICMP the reads
// would never run dry, and the request's own time limit, which is looked
// at between drains, could never end its wait.
inline constexpr std::size_t DrainLimit = 64;

// One datagram read into the buffer: its size and its sender; none when
// nothing more is waiting (or the read failed).
struct Received {
  std::size_t Size;
  boost::asio::ip::address Source;
};
using Receive = std::function<std::optional<Received>(std::span<std::uint8_t> buffer)>;

// Reads through `receive` until nothing more waits, `expected` has come
// (true), or DrainLimit datagrams have been read. Without `expected` it
// only discards.
bool DrainForReply(const Receive& receive, const std::optional<Expected>& expected);

}  // namespace IcmpPacket

class IcmpEcho {
 public:
  enum class SocketKind { Datagram, Raw };
  enum class Status {
    // The echo reply came.
    Success,
    // Nothing came within the time limit.
    TimedOut,
    // The platform refused to send the request (no route, a blackhole, a
    // full buffer ...): the ping failed.
    Failed,
  };

  // Opens a socket of `family` (IPv6 when `v6`) on a strand of `executor`.
  // dravin::PlatformNotSupportedException when neither socket is allowed;
  // any other failure (no IPv6 on the host, no descriptors) as it is mapped.
  static std::shared_ptr<IcmpEcho> Open(const boost::asio::any_io_executor& executor, bool v6);

  IcmpEcho(const IcmpEcho&) = delete;
  IcmpEcho& operator=(const IcmpEcho&) = delete;
  ~IcmpEcho();

  SocketKind Kind() const noexcept { return kind_; }

  // Sends one echo request with `payload` to `destination` (of the
  // socket's family) and waits up to `timeout` on `time` for its reply.
  // A stop of `token` ends it with dravin::OperationCanceledException.
  // One echo at a time per facility.
  boost::asio::awaitable<Status> EchoAsync(boost::asio::ip::address destination, std::chrono::nanoseconds timeout,
                                           dravin::TimeProvider& time, std::vector<std::uint8_t> payload,
                                           dravin::StopToken token);

 private:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  IcmpEcho(Strand strand, int fd, bool v6, SocketKind kind, std::uint16_t identifier);

  boost::asio::awaitable<Status> EchoOnStrandAsync(boost::asio::ip::address destination,
                                                   std::chrono::nanoseconds timeout, dravin::TimeProvider& time,
                                                   std::vector<std::uint8_t> payload, dravin::StopToken token);
  // One datagram from the socket, without waiting.
  std::optional<IcmpPacket::Received> ReceiveOne(std::span<std::uint8_t> buffer);

  Strand strand_;
  // Used only to wait for readability; reads and writes are plain calls.
  boost::asio::posix::stream_descriptor descriptor_;
  bool v6_;
  SocketKind kind_;
  std::uint16_t identifier_;
  std::uint16_t sequence_ = 0;
};

}  // namespace varnel
