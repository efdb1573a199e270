#include "varnel/measurement/icmp/icmp_echo.hpp"
#include "varnel/measurement/icmp/icmp_echo_solo.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include <boost/json/object.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "measurement/network_namespace.hpp"
#include "support/capture_sink.hpp"
#include "support/capturing_log.hpp"
#include "support/manual_time_provider.hpp"

namespace varnel {
namespace {

using dravin::testing::CapturingLog;
using dravin::testing::ManualTimeProvider;
using testing::CaptureSink;
using testing::NamespaceThread;
using testing::NetworkNamespace;

// ---------------------------------------------------------------------------
// Packets, without sockets.

TEST(IcmpPacketTest, ChecksumOfTheClassicExampleAndOfAnOddLength) {
  // The worked example of the Internet checksum: the words sum to 0xddf2.
  const std::uint8_t even[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(IcmpPacket::Checksum(even), 0x220d);
  // An odd last byte counts as the high byte of a word padded with zero.
  const std::uint8_t odd[] = {0x00, 0x01, 0xf2};
  EXPECT_EQ(IcmpPacket::Checksum(odd), static_cast<std::uint16_t>(~(0x0001 + 0xf200)));
}

TEST(IcmpPacketTest, RequestLayout) {
  const std::vector<std::uint8_t> payload(36, 0);
  const auto v4 = IcmpPacket::Request(false, 0xBEEF, 0x0102, payload);
  ASSERT_EQ(v4.size(), 8u + 36u);
  EXPECT_EQ(v4[0], 8);
  EXPECT_EQ(v4[1], 0);
  EXPECT_EQ(v4[4], 0xBE);
  EXPECT_EQ(v4[5], 0xEF);
  EXPECT_EQ(v4[6], 0x01);
  EXPECT_EQ(v4[7], 0x02);
  // A packet with its checksum in place sums to zero.
  EXPECT_EQ(IcmpPacket::Checksum(v4), 0);

  const auto v6 = IcmpPacket::Request(true, 1, 2, {});
  ASSERT_EQ(v6.size(), 8u);
  EXPECT_EQ(v6[0], 128);
  // The kernel fills in the ICMPv6 checksum over its pseudo-header.
  EXPECT_EQ(v6[2], 0);
  EXPECT_EQ(v6[3], 0);
}

TEST(IcmpPacketTest, OnlyOurOwnReplyMatches) {
  const auto reply = [](std::uint8_t type, std::uint16_t id, std::uint16_t seq) {
    std::vector<std::uint8_t> p = IcmpPacket::Request(false, id, seq, std::vector<std::uint8_t>(4, 0));
    p[0] = type;
    return p;
  };
  const auto withIpHeader = [](std::vector<std::uint8_t> icmp, std::uint8_t versionAndLength) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(versionAndLength & 0x0F) * 4, 0);
    if (!p.empty()) p[0] = versionAndLength;
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
  };
  struct Case {
    const char* Name;
    std::vector<std::uint8_t> Packet;
    bool V6;
    bool IpHeader;
    std::optional<std::uint16_t> Id;
    bool Matches;
  };
  const Case cases[] = {
      {"our reply", reply(0, 7, 3), false, false, 7, true},
      {"our reply, the kernel matched the identifier", reply(0, 999, 3), false, false, std::nullopt, true},
      {"another pinger's identifier", reply(0, 8, 3), false, false, 7, false},
      {"another sequence", reply(0, 7, 4), false, false, 7, false},
      {"our own request, seen by a raw socket on loopback", reply(8, 7, 3), false, false, 7, false},
      {"a destination unreachable", reply(3, 7, 3), false, false, 7, false},
      {"an ICMPv6 reply", reply(129, 7, 3), true, false, 7, true},
      {"an IPv4 reply where ICMPv6 is expected", reply(0, 7, 3), true, false, 7, false},
      {"a reply behind a 20-byte IPv4 header", withIpHeader(reply(0, 7, 3), 0x45), false, true, 7, true},
      {"a reply behind a header with options", withIpHeader(reply(0, 7, 3), 0x46), false, true, 7, true},
      {"a header that claims less than 20 bytes", withIpHeader(reply(0, 7, 3), 0x44), false, true, 7, false},
      {"not an IPv4 header", withIpHeader(reply(0, 7, 3), 0x65), false, true, 7, false},
      {"a truncated reply", std::vector<std::uint8_t>{0, 0, 0, 0, 0, 7, 0}, false, false, 7, false},
      {"nothing", {}, false, true, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IcmpPacket::IsReplyTo(c.Packet, c.V6, c.IpHeader, c.Id, 3), c.Matches);
  }
}

std::vector<std::uint8_t> EchoReply(bool v6, std::uint16_t id, std::uint16_t seq) {
  std::vector<std::uint8_t> p = IcmpPacket::Request(v6, id, seq, std::vector<std::uint8_t>(4, 0));
  p[0] = v6 ? IcmpPacket::EchoReplyV6 : IcmpPacket::EchoReplyV4;
  return p;
}

TEST(IcmpPacketTest, AReplyCountsOnlyFromTheTargetOnEitherSocket) {
  using boost::asio::ip::make_address;
  const auto withIpHeader = [](std::vector<std::uint8_t> icmp) {
    std::vector<std::uint8_t> p(20, 0);
    p[0] = 0x45;
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
  };
  struct Case {
    const char* Name;
    std::vector<std::uint8_t> Packet;
    const char* Source;
    IcmpPacket::Expected Expected;
    bool Matches;
  };
  const auto datagram = [](const char* target) {
    return IcmpPacket::Expected{make_address(target), false, std::nullopt, 3};
  };
  const auto raw = [](const char* target, bool ipHeader) {
    return IcmpPacket::Expected{make_address(target), ipHeader, 7, 3};
  };
  const Case cases[] = {
      {"datagram socket, the target's reply", EchoReply(false, 999, 3), "192.0.2.1", datagram("192.0.2.1"), true},
      {"datagram socket, the same reply from another address", EchoReply(false, 999, 3), "192.0.2.9",
       datagram("192.0.2.1"), false},
      {"datagram socket, ICMPv6 from another address", EchoReply(true, 999, 3), "2001:db8::9",
       datagram("2001:db8::1"), false},
      {"datagram socket, an IPv4 sender for an IPv6 target", EchoReply(true, 999, 3), "192.0.2.1",
       datagram("::ffff:192.0.2.1"), false},
      {"raw socket, the target's reply", withIpHeader(EchoReply(false, 7, 3)), "192.0.2.1", raw("192.0.2.1", true),
       true},
      {"raw socket, another address", withIpHeader(EchoReply(false, 7, 3)), "192.0.2.9", raw("192.0.2.1", true),
       false},
      {"raw ICMPv6, the target's link-local reply with its interface", EchoReply(true, 7, 3), "fe80::1%1",
       raw("fe80::1", false), true},
      {"raw socket, the target but another identifier", withIpHeader(EchoReply(false, 8, 3)), "192.0.2.1",
       raw("192.0.2.1", true), false},
      {"the target, another sequence", EchoReply(false, 999, 4), "192.0.2.1", datagram("192.0.2.1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IcmpPacket::Matches(c.Packet, make_address(c.Source), c.Expected), c.Matches);
  }
}

// A socket's waiting datagrams, as the drain reads them.
struct FakeSocket {
  std::deque<std::pair<std::vector<std::uint8_t>, boost::asio::ip::address>> Waiting;
  // Delivers `flood` forever once the queue is empty (a flood that never
  // runs dry), when set.
  std::optional<std::pair<std::vector<std::uint8_t>, boost::asio::ip::address>> Flood;
  std::size_t Reads = 0;

  IcmpPacket::Receive Receive() {
    return [this](std::span<std::uint8_t> buffer) -> std::optional<IcmpPacket::Received> {
      std::pair<std::vector<std::uint8_t>, boost::asio::ip::address> next;
      if (!Waiting.empty()) {
        next = Waiting.front();
        Waiting.pop_front();
      } else if (Flood) {
        next = *Flood;
      } else {
        return std::nullopt;
      }
      ++Reads;
      std::copy(next.first.begin(), next.first.end(), buffer.begin());
      return IcmpPacket::Received{next.first.size(), next.second};
    };
  }
};

TEST(IcmpPacketTest, ForgedRepliesFromAnotherAddressCompleteNoRequestAndAFloodEndsEachDrain) {
  const auto target = boost::asio::ip::make_address("198.51.100.2");
  const auto forger = boost::asio::ip::make_address("198.51.100.3");
  // Eight requests to a silent target on a datagram socket, each met by a
  // forged reply of the right sequence from another address.
  int completed = 0;
  for (std::uint16_t seq = 0; seq < 8; ++seq) {
    FakeSocket socket;
    socket.Waiting.push_back({EchoReply(false, 999, seq), forger});
    completed += IcmpPacket::DrainForReply(socket.Receive(), IcmpPacket::Expected{target, false, std::nullopt, seq});
  }
  EXPECT_EQ(completed, 0) << "forged replies accepted";

  // The target's own reply behind forged ones is found, and reading stops there.
  FakeSocket mixed;
  for (int i = 0; i < 10; ++i) mixed.Waiting.push_back({EchoReply(false, 999, 5), forger});
  mixed.Waiting.push_back({EchoReply(false, 999, 5), target});
  mixed.Waiting.push_back({EchoReply(false, 999, 6), target});
  EXPECT_TRUE(IcmpPacket::DrainForReply(mixed.Receive(), IcmpPacket::Expected{target, false, std::nullopt, 5}));
  EXPECT_EQ(mixed.Reads, 11u);
  EXPECT_EQ(mixed.Waiting.size(), 1u);

  // A flood that never runs dry: each drain reads its bound and hands back.
  FakeSocket flooded;
  flooded.Flood = std::make_pair(EchoReply(false, 999, 5), forger);
  EXPECT_FALSE(IcmpPacket::DrainForReply(flooded.Receive(), IcmpPacket::Expected{target, false, std::nullopt, 5}));
  EXPECT_EQ(flooded.Reads, IcmpPacket::DrainLimit);
  EXPECT_FALSE(IcmpPacket::DrainForReply(flooded.Receive(), std::nullopt));
  EXPECT_EQ(flooded.Reads, 2 * IcmpPacket::DrainLimit);

  // Nothing waiting: one read, nothing found.
  FakeSocket empty;
  EXPECT_FALSE(IcmpPacket::DrainForReply(empty.Receive(), IcmpPacket::Expected{target, false, std::nullopt, 0}));
  EXPECT_EQ(empty.Reads, 0u);
}

TEST(IcmpEchoSoloTest, PayloadAndPacing) {
  const std::pair<std::int64_t, std::size_t> payloads[] = {{64, 36}, {44, 16}, {1400, 1372}, {28, 0}, {20, 0}};
  for (const auto& [size, bytes] : payloads) {
    SCOPED_TRACE(size);
    const auto payload = IcmpEchoSolo::Payload(size);
    EXPECT_EQ(payload.size(), bytes);
    EXPECT_EQ(std::count(payload.begin(), payload.end(), 0), static_cast<std::ptrdiff_t>(bytes));
  }
  EXPECT_EQ(IcmpEchoSolo::IntervalTicks(1), 10'000'000);
  EXPECT_EQ(IcmpEchoSolo::IntervalTicks(20), 500'000);
  EXPECT_EQ(IcmpEchoSolo::IntervalTicks(7), 1'428'571);
}

std::shared_ptr<BlockEnv> MakeEnv(boost::asio::ip::address target, MonoClock clock,
                                  std::shared_ptr<CaptureSink> sink, dravin::INodeLog* log) {
  auto env = std::make_shared<BlockEnv>();
  env->Clock = std::move(clock);
  env->PeerAddress = std::move(target);
  env->Sink = std::move(sink);
  env->Log = log;
  return env;
}

std::shared_ptr<IcmpEchoSolo> MakeBlock(std::shared_ptr<BlockEnv> env, std::int64_t rateHz, std::int64_t size = 64) {
  boost::json::object params;
  params["rate_hz"] = rateHz;
  params["size"] = size;
  auto spec = BlockSpec::TryCreate("icmp_echo", &params, 0, 0, FragmentScope::ForPhase(TestId("test"), 1));
  if (!spec) throw std::runtime_error("icmp_echo parameters did not resolve");
  return std::make_shared<IcmpEchoSolo>(std::move(env), std::move(*spec));
}

TEST(IcmpEchoSoloTest, FlushWithoutRowsShipsNothing) {
  auto sink = std::make_shared<CaptureSink>();
  auto block = MakeBlock(MakeEnv(boost::asio::ip::address_v4::loopback(), MonoClock(), sink,
                                 &dravin::NullNodeLog::Instance()),
                         1);
  EXPECT_EQ(block->Flush(IBlock::FlushFinal, 0), 0);
  EXPECT_EQ(block->Flush(IBlock::FlushPeriodic, 0), 0);
  EXPECT_EQ(sink->Count(), 0u);
}

// ---------------------------------------------------------------------------
// Real ICMP, inside network namespaces of our own: every request goes to an
// address of the namespace, and nothing leaves it.

struct Row {
  std::int64_t Seq;
  std::int64_t Size;
  std::int64_t T1;
  std::optional<std::int64_t> T4;
};

std::vector<Row> RowsOf(const std::vector<testing::CapturedFragment>& fragments) {
  std::vector<Row> rows;
  for (const auto& fragment : fragments) {
    const RawStream* msg = fragment.Stream("msg");
    if (msg == nullptr) continue;
    const RawColumn* seq = msg->Column("seq");
    const RawColumn* size = msg->Column("size");
    const RawColumn* t1 = msg->Column("t1");
    const RawColumn* t4 = msg->Column("t4");
    for (std::int32_t i = 0; i < msg->Count; ++i) {
      const bool hasT4 = !t4->Present || (*t4->Present)[static_cast<std::size_t>(i)];
      rows.push_back({seq->Values[static_cast<std::size_t>(i)], size->Values[static_cast<std::size_t>(i)],
                      t1->Values[static_cast<std::size_t>(i)],
                      hasT4 ? std::optional<std::int64_t>(t4->Values[static_cast<std::size_t>(i)]) : std::nullopt});
    }
  }
  return rows;
}

class IcmpNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string refusal;
    ns_ = NetworkNamespace::Create(refusal);
    if (!ns_) GTEST_SKIP() << "network namespaces are refused on this machine: " << refusal;
    const auto error = ns_->Ip("link set lo up");
    ASSERT_FALSE(error) << *error;
  }

  // A thread inside the namespace with unprivileged ICMP sockets allowed
  // or not (net.ipv4.ping_group_range, the namespace's own: a new
  // namespace allows no group) and raw sockets allowed or not.
  std::unique_ptr<NamespaceThread> Enter(bool datagramAllowed, bool rawAllowed) {
    auto thread = std::make_unique<NamespaceThread>(*ns_, !rawAllowed);
    if (thread->Refused()) {
      skipped_ = "entering a network namespace is refused on this machine: " + *thread->Refused();
      return nullptr;
    }
    const auto error = thread->Run([datagramAllowed] {
      // /proc/sys/net shows the namespace of the thread that opens it.
      std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
      range << (datagramAllowed ? "0 2147483647" : "1 0");
      range.close();
      if (!range) throw std::runtime_error("could not write net.ipv4.ping_group_range in the namespace");
    });
    EXPECT_FALSE(error) << *error;
    return thread;
  }

  // A black hole inside the namespace at kSilentTarget: its link-layer
  // address is fixed to one that nobody has, so a request leaves through a
  // veth pair (both ends inside) without an error, the far end drops it,
  // and nothing ever answers.
  void AddSilentTarget() {
    for (const char* command :
         {"link add silent0 type veth peer name silent1", "link set silent0 up", "link set silent1 up",
          "addr add 198.51.100.1/24 dev silent0",
          "neigh add 198.51.100.2 lladdr 02:00:00:00:00:02 dev silent0 nud permanent"}) {
      const auto error = ns_->Ip(command);
      ASSERT_FALSE(error) << *error;
    }
  }
  static constexpr const char* kSilentTarget = "198.51.100.2";

  std::unique_ptr<NetworkNamespace> ns_;
  std::string skipped_;
};

#define ENTER_OR_SKIP(var, ...)                                 \
  auto var = Enter(__VA_ARGS__);                                \
  if (!var && !skipped_.empty()) GTEST_SKIP() << skipped_;      \
  ASSERT_TRUE(var)

// Flushes until `count` rows have left, up to a bound of real time that
// only keeps a broken test from hanging.
std::vector<Row> FlushUntil(IcmpEchoSolo& block, CaptureSink& sink, std::size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (RowsOf(sink.Fragments()).size() < count && std::chrono::steady_clock::now() < end) {
    block.Flush(IBlock::FlushPeriodic, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return RowsOf(sink.Fragments());
}

TEST_F(IcmpNamespaceTest, EchoesOverLoopbackWithEitherSocket) {
  struct Case {
    const char* Name;
    const char* Target;
    bool Datagram;
  };
  const Case cases[] = {
      {"IPv4, datagram socket", "127.0.0.1", true},
      {"IPv6, datagram socket", "::1", true},
      {"IPv4, raw socket", "127.0.0.1", false},
      {"IPv6, raw socket", "::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Exactly one of the two sockets is allowed, so the case shows which
    // one the facility fell back to.
    ENTER_OR_SKIP(inside, c.Datagram, !c.Datagram);
    const auto target = boost::asio::ip::make_address(c.Target);
    std::optional<IcmpEcho::SocketKind> kind;
    const auto opened = inside->Run([&] { kind = IcmpEcho::Open(inside->Executor(), target.is_v6())->Kind(); });
    ASSERT_FALSE(opened) << *opened;
    EXPECT_EQ(kind, c.Datagram ? IcmpEcho::SocketKind::Datagram : IcmpEcho::SocketKind::Raw);

    auto sink = std::make_shared<CaptureSink>();
    CapturingLog log;
    auto block = MakeBlock(MakeEnv(target, MonoClock(), sink, &log), 20, 64);
    dravin::StopSource stop;
    auto run = dravin::Spawn(inside->Executor(), block->RunAsync(stop.Token()));
    const std::vector<Row> rows = FlushUntil(*block, *sink, 3);
    stop.RequestStop();
    EXPECT_NO_THROW(run.Get());
    block->Flush(IBlock::FlushFinal, 0);

    ASSERT_GE(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].Seq, static_cast<std::int64_t>(i));
      EXPECT_EQ(rows[i].Size, 64);
      ASSERT_TRUE(rows[i].T4) << "row " << i << " has no reply";
      EXPECT_GE(*rows[i].T4, rows[i].T1);
    }
    EXPECT_EQ(log.Entries().size(), 0u);
    const auto fragments = sink->Fragments();
    EXPECT_EQ(fragments.front().Kind, "icmp_echo");
    EXPECT_EQ(fragments.front().Scope, FragmentScope::ForPhase(TestId("test"), 1));
  }
}

TEST_F(IcmpNamespaceTest, SilentTargetTimesOutEveryTwoSecondsWithoutT4) {
  ASSERT_NO_FATAL_FAILURE(AddSilentTarget());
  ENTER_OR_SKIP(inside, true, false);
  ManualTimeProvider time;
  const MonoClock clock(time, [&time] {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.MonotonicNow().time_since_epoch()).count();
  });
  auto sink = std::make_shared<CaptureSink>();
  CapturingLog log;
  auto block = MakeBlock(MakeEnv(boost::asio::ip::make_address(kSilentTarget), clock, sink, &log), 1, 44);
  dravin::StopSource stop;
  auto run = dravin::Spawn(inside->Executor(), block->RunAsync(stop.Token()));

  // Each request waits out its 2 s reply time-out; at 1 Hz that leaves no
  // pacing wait, so the next request starts at once.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(time.WaitForPendingWaits(1));
    time.Advance(IcmpEchoSolo::ReplyTimeout);
  }
  ASSERT_TRUE(time.WaitForPendingWaits(1));
  stop.RequestStop();
  EXPECT_NO_THROW(run.Get());

  EXPECT_EQ(block->Flush(IBlock::FlushFinal, 0), 1);
  const std::vector<Row> rows = RowsOf(sink->Fragments());
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Seq, static_cast<std::int64_t>(i));
    EXPECT_EQ(rows[i].Size, 44);
    EXPECT_FALSE(rows[i].T4);
    if (i > 0) {
      EXPECT_EQ(rows[i].T1 - rows[i - 1].T1, 2'000'000);
    }
  }
  EXPECT_EQ(sink->Fragments().front().DurationMs, 4000);
  // The rows have left; another flush has nothing.
  EXPECT_EQ(block->Flush(IBlock::FlushPeriodic, 0), 0);
}

TEST_F(IcmpNamespaceTest, RepliesForgedFromAnotherAddressDoNotAnswerASilentTarget) {
  // The datagram socket is handed every echo reply that bears its
  // identifier, whoever sent it: a forger that does not know the
  // identifier sends the reply under all 65536 of them, from loopback.
  ASSERT_NO_FATAL_FAILURE(AddSilentTarget());
  ENTER_OR_SKIP(inside, true, true);
  ManualTimeProvider time;
  std::shared_ptr<IcmpEcho> echo;
  const auto opened = inside->Run([&] { echo = IcmpEcho::Open(inside->Executor(), false); });
  ASSERT_FALSE(opened) << *opened;
  ASSERT_EQ(echo->Kind(), IcmpEcho::SocketKind::Datagram);
  auto request = dravin::Spawn(inside->Executor(),
                               echo->EchoAsync(boost::asio::ip::make_address(kSilentTarget), IcmpEchoSolo::ReplyTimeout,
                                               time, std::vector<std::uint8_t>(16, 0), dravin::StopToken()));
  ASSERT_TRUE(time.WaitForPendingWaits(1));

  const auto forged = inside->Run([] {
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) throw std::runtime_error("no raw socket for the forger");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::uint32_t id = 0; id <= 0xFFFF; ++id) {
      std::vector<std::uint8_t> reply = EchoReply(false, static_cast<std::uint16_t>(id), 0);
      reply[2] = reply[3] = 0;
      const std::uint16_t sum = IcmpPacket::Checksum(reply);
      reply[2] = static_cast<std::uint8_t>(sum >> 8);
      reply[3] = static_cast<std::uint8_t>(sum);
      (void)::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
  });
  ASSERT_FALSE(forged) << *forged;
  // Time for the forged reply to be read, were it taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(request.IsDone()) << "a forged reply answered the request";
  time.Advance(IcmpEchoSolo::ReplyTimeout);
  EXPECT_EQ(request.Get(), IcmpEcho::Status::TimedOut);
}

TEST_F(IcmpNamespaceTest, NeitherSocketAllowedWarnsAndEndsTheRun) {
  ENTER_OR_SKIP(inside, false, false);
  auto sink = std::make_shared<CaptureSink>();
  CapturingLog log;
  auto block = MakeBlock(MakeEnv(boost::asio::ip::address_v4::loopback(), MonoClock(), sink, &log), 1);
  auto run = dravin::Spawn(inside->Executor(), block->RunAsync(dravin::StopToken()));
  EXPECT_THROW(run.Get(), dravin::PlatformNotSupportedException);

  const auto warnings = log.WithMessage("ICMP permission unavailable");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Level, dravin::NodeLogLevel::Warn);
  EXPECT_EQ(warnings[0].Field("hint"),
            "allow the mapped process GID in net.ipv4.ping_group_range, or grant effective NET_RAW");
  EXPECT_EQ(block->Flush(IBlock::FlushFinal, 0), 0);
}

}  // namespace
}  // namespace varnel
