// The multiplexer on loopback: what reaches a handler, what is counted and
// how, and that nothing of a torn-down session is used after it is gone.

#include "varnel/measurement/udp/udp_mux.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "dravin/core/errors.hpp"
#include "support/capturing_log.hpp"
#include "support/loopback_udp.hpp"
#include "support/wire_test_util.hpp"

namespace varnel {
namespace {

namespace ip = boost::asio::ip;
using testing::LoopbackUdpMux;
using testing::MakeDatagram;
using testing::TestUdpSocket;
using testing::WaitUntil;

constexpr std::uint64_t kSessionId = 0x1122334455667788;
constexpr std::uint32_t kKey = 3;

std::shared_ptr<DataSession> NewSession(std::uint64_t id = kSessionId, std::uint8_t first = 1) {
  return std::make_shared<DataSession>(testing::SequentialKey(first), id);
}

UdpHeader Header(std::uint8_t type = UdpWire::TypeEchoRequest, std::uint32_t key = kKey,
                 std::uint64_t session = kSessionId, std::uint32_t seq = 0) {
  UdpHeader h;
  h.Type = type;
  h.SessionId = session;
  h.Key = static_cast<std::int32_t>(key);
  h.Seq = seq;
  h.Timestamp = 12345;
  return h;
}

struct Counts {
  std::int64_t Received, Sent, Dropped, Refused;
  friend bool operator==(const Counts&, const Counts&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << "{received " << c.Received << ", sent " << c.Sent << ", dropped " << c.Dropped << ", refused "
               << c.Refused << "}";
  }
};

Counts Read(const DataPlaneCounters& c) { return {c.Received.load(), c.Sent.load(), c.Dropped.load(), c.Refused.load()}; }

// What a handler saw.
struct Seen {
  std::mutex Mutex;
  std::vector<UdpHeader> Headers;
  std::vector<ip::udp::endpoint> Senders;
  std::size_t Count() {
    std::lock_guard lock(Mutex);
    return Headers.size();
  }
};

UdpHandler Recorder(const std::shared_ptr<Seen>& seen, std::optional<std::uint8_t> reply = std::nullopt) {
  return [seen, reply](UdpDelivery& d) {
    {
      std::lock_guard lock(seen->Mutex);
      seen->Headers.push_back(d.Header);
      seen->Senders.push_back(d.Sender);
    }
    if (reply) d.Reply(*reply);
  };
}

TEST(UdpMuxTest, BindsOneSocketOnAnEphemeralPortWithLargeBuffers) {
  LoopbackUdpMux mux(NewSession());
  const auto ports = mux.Mux().BoundPorts();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_NE(ports[0], 0);
  EXPECT_EQ(mux.Mux().SocketCount(), 1u);

  // Not yet bound: no ports, and no socket to send from.
  const auto unbound = std::make_shared<UdpMux>(std::make_shared<SingleSession>(NewSession()),
                                                nullptr, MonoClock(), std::make_shared<DataPlaneCounters>(),
                                                dravin::NullNodeLog::Instance(), ip::make_address("127.0.0.1"));
  EXPECT_TRUE(unbound->BoundPorts().empty());
  const std::vector<std::uint8_t> bytes(64);
  EXPECT_THROW(unbound->Send({ip::make_address("127.0.0.1"), 9}, bytes), dravin::ArgumentOutOfRangeException);
  unbound->Dispose();
  EXPECT_NO_THROW(unbound->Send({ip::make_address("127.0.0.1"), 9}, bytes)) << "disposed: a no-op";
}

TEST(UdpMuxTest, TwoPortsBindTwoSocketsInOrder) {
  const auto mux = std::make_shared<UdpMux>(std::make_shared<SingleSession>(NewSession()), nullptr,
                                            MonoClock(), std::make_shared<DataPlaneCounters>(),
                                            dravin::NullNodeLog::Instance(), ip::make_address("127.0.0.1"),
                                            std::vector<std::int32_t>{0, 0});
  mux->Bind();
  const auto ports = mux->BoundPorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_THROW(mux->Bind(), dravin::InvalidOperationException);
  mux->Dispose();
}

TEST(UdpMuxTest, WarnsOnceABindWhenTheHostGrantsSmallerSocketBuffers) {
  constexpr int kFull = UdpMux::SocketBufferBytes;
  // What a host whose limits are lower does: the capped option, at most
  // the limit (net.core.rmem_max and wmem_max).
  struct Case {
    const char* What;
    int ReceiveLimit;
    int SendLimit;
    const char* Warned;  // the buffer named, or null for no warning
    const char* Bytes;
  };
  for (const Case c : {Case{"the host grants both", kFull, kFull, nullptr, nullptr},
                       Case{"a stock kernel's limits", 212992, 212992, "receive", "212992"},
                       Case{"only the send buffer is held back", kFull, 1 << 20, "send", "1048576"}}) {
    SCOPED_TRACE(c.What);
    dravin::testing::CapturingLog log;
    const auto mux = std::make_shared<UdpMux>(std::make_shared<SingleSession>(NewSession()),
                                              nullptr, MonoClock(), std::make_shared<DataPlaneCounters>(), log,
                                              ip::make_address("127.0.0.1"), std::vector<std::int32_t>{0, 0});
    std::vector<int> asked;
    mux->SetBufferSizer([&](int fd, int, int capped, int bytes) {
      asked.push_back(bytes);
      return UdpMux::SizeBuffer(fd, capped, capped, std::min(bytes, capped == SO_RCVBUF ? c.ReceiveLimit : c.SendLimit));
    });
    mux->Bind();
    EXPECT_EQ(asked, std::vector<int>(4, kFull)) << "two sockets, receive and send buffer each";
    const auto warnings = log.WithMessage("udp socket buffer smaller than asked");
    if (!c.Warned) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u) << "once for the whole bind";
      EXPECT_EQ(warnings[0].Level, dravin::NodeLogLevel::Warn);
      EXPECT_EQ(warnings[0].Field("buffer"), c.Warned);
      EXPECT_EQ(warnings[0].Field("bytes"), c.Bytes);
      EXPECT_EQ(warnings[0].Field("wanted"), "4194304");
    }
    mux->Dispose();
  }
}

// The descriptor of the socket bound to `port` on this process.
int DescriptorOfPort(std::int32_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (entry->d_name[0] == '.' || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    if (address.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) == port) found = fd;
  }
  if (dir) ::closedir(dir);
  return found;
}

TEST(UdpMuxTest, ADatagramIsStampedWithItsArrivalNotWithWhenTheLoopGetsToIt) {
  // The first datagram's handler holds the loop while the second arrives:
  // the second's stamp is its arrival, before the first's handler let go.
  auto session = NewSession();
  LoopbackUdpMux mux(session);
  std::mutex mutex;
  std::vector<std::int64_t> stamps;
  std::atomic<std::int64_t> releasedUs{0};
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  auto registration = mux.Mux().Handlers().Register(kKey, [&](UdpDelivery& d) {
    {
      std::lock_guard lock(mutex);
      stamps.push_back(d.ReceivedUs);
    }
    if (d.Header.Seq != 0) return;
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    releasedUs = MonoClock::HostNowUs();
  });
  TestUdpSocket peer;
  peer.SendTo(mux.EndPoint(), MakeDatagram(Header(UdpWire::TypeEchoRequest, kKey, kSessionId, 0), session->Key()));
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
  const std::int64_t sentUs = MonoClock::HostNowUs();
  peer.SendTo(mux.EndPoint(), MakeDatagram(Header(UdpWire::TypeEchoRequest, kKey, kSessionId, 1), session->Key()));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return stamps.size() == 2;
  }));
  EXPECT_GE(stamps[1], sentUs);
  EXPECT_LT(stamps[1], releasedUs.load()) << "stamped when the loop got to it, 20 ms late";

  // A clock that is not the host counter (a test's) keeps stamping on its own scale.
  LoopbackUdpMux counted(session, {.Clock = MonoClock(dravin::TimeProvider::System(), [] { return std::int64_t{777}; })});
  std::atomic<std::int64_t> seen{0};
  auto other = counted.Mux().Handlers().Register(kKey, [&](UdpDelivery& d) { seen = d.ReceivedUs; });
  peer.SendTo(counted.EndPoint(), MakeDatagram(Header(), session->Key()));
  ASSERT_TRUE(WaitUntil([&] { return seen.load() != 0; }));
  EXPECT_EQ(seen.load(), 777);
}

TEST(UdpMuxTest, AReceiveErrorThatPersistsPausesTheLoopInsteadOfSpinning) {
  // The loop's socket turns into something that is no socket at all: every
  // receive fails at once (ENOTSOCK), as a broken socket's would.
  dravin::WorkerPool pool(1);
  dravin::testing::CapturingLog log;
  auto errors = std::make_shared<std::atomic<std::int64_t>>(0);
  // The clock is read once per receive error and once per datagram; no
  // datagram comes.
  const MonoClock clock(dravin::TimeProvider::System(), [errors] {
    errors->fetch_add(1);
    return MonoClock::HostNowUs();
  });
  const auto mux = std::make_shared<UdpMux>(std::make_shared<SingleSession>(NewSession()), nullptr,
                                            clock, std::make_shared<DataPlaneCounters>(), log,
                                            ip::make_address("127.0.0.1"));
  mux->Bind();
  const int fd = DescriptorOfPort(mux->BoundPorts().at(0));
  ASSERT_GE(fd, 0);
  const int notASocket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::dup2(notASocket, fd), fd);
  ::close(notASocket);

  dravin::StopSource stop;
  auto run = dravin::Spawn(pool.Executor(), mux->RunAsync(stop.Token()));
  ASSERT_TRUE(WaitUntil([&] { return errors->load() > 0; }));
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t before = errors->load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::int64_t during = errors->load() - before;
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // At most one receive per 1 ms pause; a loop that retries at once makes
  // tens of thousands in the same time.
  EXPECT_LE(during, elapsedMs + 5);
  EXPECT_GE(log.Count("udp receive failed"), 1u);
  EXPECT_EQ(log.Entries().front().Field("err"), "ENOTSOCK");
  stop.RequestStop();
  EXPECT_NO_THROW(run.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(run.IsDone());
  mux->Dispose();
}

struct Path {
  const char* Bind;
  const char* From;
};

TEST(UdpMuxTest, DeliversAuthenticatedDatagramsAndRepliesInPlace) {
  // IPv4, IPv6, and IPv4 traffic on a dual-stack IPv6 socket.
  for (const Path path : {Path{"127.0.0.1", "127.0.0.1"}, Path{"::1", "::1"}, Path{"::ffff:127.0.0.1", "127.0.0.1"}}) {
    SCOPED_TRACE(path.Bind);
    auto session = NewSession();
    LoopbackUdpMux mux(session, {.Address = path.Bind});
    auto seen = std::make_shared<Seen>();
    auto registration = mux.Mux().Handlers().Register(kKey, Recorder(seen, UdpWire::TypeEchoReply));
    TestUdpSocket peer(path.From);

    auto request = MakeDatagram(Header(UdpWire::TypeEchoRequest, kKey, kSessionId, 41), session->Key(), 100);
    request[40] = 0x5A;  // padding is not checked, only covered by the tag
    UdpWire::Seal(request, session->Key());
    peer.SendTo(mux.EndPoint(), request);

    const auto reply = peer.Receive();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), request.size());
    for (std::size_t i = 0; i < request.size() - 16; ++i) {
      if (i != 3) {
        EXPECT_EQ((*reply)[i], request[i]) << i;
      }
    }
    EXPECT_EQ((*reply)[3], UdpWire::TypeEchoReply);
    EXPECT_TRUE(UdpWire::Verify(*reply, session->Key()));
    EXPECT_EQ(testing::ToHex(std::span(*reply).last(16)),
              testing::ToHex(testing::ReferenceTag(testing::SequentialKey(1), std::span(*reply).first(84))));

    ASSERT_EQ(seen->Count(), 1u);
    EXPECT_EQ(seen->Headers[0].Seq, 41u);
    EXPECT_EQ(seen->Senders[0].port(), peer.EndPoint().port());
    // The reply can reach the peer before the sender has counted it.
    EXPECT_TRUE(WaitUntil([&] { return mux.Counters().Sent.load() == 1; }));
    EXPECT_EQ(Read(mux.Counters()), (Counts{1, 1, 0, 0}));
  }
}

TEST(UdpMuxTest, RefusesEveryDatagramThatFailsACheck) {
  auto session = NewSession();
  LoopbackUdpMux mux(session);
  auto seen = std::make_shared<Seen>();
  auto registration = mux.Mux().Handlers().Register(kKey, Recorder(seen, UdpWire::TypeEchoReply));
  TestUdpSocket peer;
  const DataPlaneKey otherKey(testing::SequentialKey(99));

  auto badTag = MakeDatagram(Header(), session->Key());
  badTag.back() ^= 1;
  auto badMagic = MakeDatagram(Header(), session->Key());
  badMagic[0] = 'X';
  UdpWire::Seal(badMagic, session->Key());
  struct Case {
    const char* What;
    std::vector<std::uint8_t> Bytes;
  };
  const Case cases[] = {
      {"43 bytes", [&] {
         auto d = MakeDatagram(Header(), session->Key(), 44);
         d.pop_back();
         return d;
       }()},
      {"1473 bytes", [&] {
         std::vector<std::uint8_t> d(1473);
         UdpWire::Write(std::span(d).first(1472), Header(), session->Key());
         return d;
       }()},
      {"wrong last byte of the tag", badTag},
      {"bad magic", badMagic},
      {"tag under another key", MakeDatagram(Header(), otherKey)},
      {"another session's id", MakeDatagram(Header(UdpWire::TypeEchoRequest, kKey, kSessionId + 1), session->Key())},
      {"no handler for the key", MakeDatagram(Header(UdpWire::TypeEchoRequest, kKey + 1), session->Key())},
  };
  std::int64_t sent = 0;
  for (const auto& c : cases) {
    peer.SendTo(mux.EndPoint(), c.Bytes);
    ++sent;
    ASSERT_TRUE(WaitUntil([&] { return mux.Counters().Received.load() == sent; })) << c.What;
    EXPECT_EQ(Read(mux.Counters()), (Counts{sent, 0, sent, 0})) << c.What;
  }
  EXPECT_EQ(seen->Count(), 0u);
  EXPECT_FALSE(peer.Receive(std::chrono::milliseconds(50))) << "nothing is ever answered";
  EXPECT_EQ(mux.Log().Entries().size(), 0u) << "nothing is logged";
}

class FixedAdmission final : public IAdmission {
 public:
  explicit FixedAdmission(std::int32_t verdict) : verdict_(verdict) {}
  std::int32_t Admit(const DataSession&, const UdpHeader&, const ip::udp::endpoint&, std::int64_t) override {
    ++asked;
    return verdict_;
  }
  bool AdmitMessage(const void*, std::int32_t, std::int64_t) override { return true; }
  std::atomic<int> asked{0};

 private:
  std::int32_t verdict_;
};

TEST(UdpMuxTest, AdmissionVerdicts) {
  struct Case {
    std::int32_t Verdict;
    Counts Expected;
    std::size_t Delivered;
  };
  for (const Case c : {Case{0, {1, 0, 0, 0}, 1}, Case{1, {1, 0, 1, 0}, 0}, Case{2, {1, 0, 0, 1}, 0},
                       Case{7, {1, 0, 0, 0}, 1}}) {
    auto session = NewSession();
    auto admission = std::make_shared<FixedAdmission>(c.Verdict);
    LoopbackUdpMux mux(session, {.Admission = admission});
    auto seen = std::make_shared<Seen>();
    auto registration = mux.Mux().Handlers().Register(kKey, Recorder(seen));
    TestUdpSocket peer;
    // Admission is asked only about datagrams that passed every other check.
    peer.SendTo(mux.EndPoint(), MakeDatagram(Header(UdpWire::TypeTrain, kKey, kSessionId + 1), session->Key()));
    ASSERT_TRUE(WaitUntil([&] { return mux.Counters().Dropped.load() == 1; }));
    EXPECT_EQ(admission->asked.load(), 0);
    mux.Counters().Dropped = 0;
    mux.Counters().Received = 0;

    peer.SendTo(mux.EndPoint(), MakeDatagram(Header(UdpWire::TypeTrain), session->Key()));
    ASSERT_TRUE(WaitUntil([&] { return mux.Counters().Received.load() == 1 && admission->asked.load() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return seen->Count() == c.Delivered; }));
    EXPECT_EQ(Read(mux.Counters()), c.Expected) << c.Verdict;
  }
}

TEST(UdpMuxTest, SendCountsWhatTheKernelTookAndNothingOnceDisposed) {
  LoopbackUdpMux mux(NewSession());
  TestUdpSocket peer;
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  mux.Mux().Send(peer.EndPoint(), bytes);
  const auto got = peer.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes);
  EXPECT_EQ(mux.Counters().Sent.load(), 1);
  EXPECT_EQ(mux.Mux().LocalDrops(), 0);

  // An IPv4 peer reached from a dual-stack socket.
  LoopbackUdpMux dual(NewSession(), {.Address = "::ffff:127.0.0.1"});
  dual.Mux().Send(peer.EndPoint(), bytes);
  EXPECT_TRUE(peer.Receive());
  EXPECT_EQ(dual.Counters().Sent.load(), 1);

  mux.Stop();
  EXPECT_TRUE(mux.Mux().Disposed());
  mux.Mux().Send(peer.EndPoint(), bytes);
  EXPECT_EQ(mux.Counters().Sent.load(), 1);
  EXPECT_FALSE(peer.Receive(std::chrono::milliseconds(50)));
}

TEST(UdpMuxTest, StoppingTheRunEndsTheLoopQuietly) {
  LoopbackUdpMux mux(NewSession());
  TestUdpSocket peer;
  peer.SendTo(mux.EndPoint(), {1, 2, 3});
  ASSERT_TRUE(WaitUntil([&] { return mux.Counters().Received.load() == 1; }));
  mux.Stop();
  ASSERT_TRUE(mux.RunTask().IsDone());
  EXPECT_EQ(mux.RunTask().Error(), nullptr);
  EXPECT_EQ(mux.Log().Count("udp receive failed"), 0u);
}

TEST(UdpMuxTest, DisposeEndsARunningLoopAndClosesItsSocket) {
  LoopbackUdpMux mux(NewSession());
  const auto endPoint = mux.EndPoint();
  mux.Mux().Dispose();
  ASSERT_TRUE(WaitUntil([&] { return mux.RunTask().IsDone(); }));
  EXPECT_EQ(mux.RunTask().Error(), nullptr);
  // The port is free again.
  boost::asio::io_context io;
  ip::udp::socket rebind(io, ip::udp::v4());
  boost::system::error_code ec;
  rebind.bind(endPoint, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(UdpMuxTest, AHandlerThatThrowsEndsTheRunWithItsFailure) {
  auto session = NewSession();
  LoopbackUdpMux mux(session);
  auto registration =
      mux.Mux().Handlers().Register(kKey, [](UdpDelivery&) { throw dravin::InvalidDataException("handler broke"); });
  TestUdpSocket peer;
  peer.SendTo(mux.EndPoint(), MakeDatagram(Header(), session->Key()));
  ASSERT_TRUE(WaitUntil([&] { return mux.RunTask().IsDone(); }));
  EXPECT_THROW(mux.RunTask().Get(), dravin::InvalidDataException);
}

TEST(UdpHandlerMapTest, ARegistrationRemovesOnlyItsOwnHandler) {
  UdpMux mux(std::make_shared<SingleSession>(NewSession()), nullptr, MonoClock(),
             std::make_shared<DataPlaneCounters>(), dravin::NullNodeLog::Instance(), ip::make_address("127.0.0.1"));
  auto& handlers = mux.Handlers();
  std::optional<UdpHandlerMap::Registration> old(handlers.Register(5, [](UdpDelivery&) {}));
  EXPECT_TRUE(handlers.Contains(5));
  // A newer block takes the key over; the old one ends afterwards.
  auto newer = handlers.Register(5, [](UdpDelivery&) {});
  old.reset();
  EXPECT_TRUE(handlers.Contains(5));
  newer.Release();
  EXPECT_FALSE(handlers.Contains(5));
  EXPECT_EQ(handlers.Size(), 0u);
  {
    auto scoped = handlers.Register(6, [](UdpDelivery&) {});
    auto moved = std::move(scoped);
    EXPECT_TRUE(handlers.Contains(6));
  }
  EXPECT_FALSE(handlers.Contains(6));
  EXPECT_THROW((void)handlers.Register(7, nullptr), dravin::ArgumentException);
}

TEST(WarningGateTest, AtMostOneWarningASecondCountingTheRest) {
  WarningGate gate(1'000'000);
  EXPECT_EQ(gate.Note(5'000'000), 1);
  EXPECT_EQ(gate.Note(5'000'001), 0);
  EXPECT_EQ(gate.Note(5'999'999), 0);
  EXPECT_EQ(gate.Note(6'000'000), 3);
  EXPECT_EQ(gate.Note(9'000'000), 1);
}

}  // namespace
}  // namespace varnel
