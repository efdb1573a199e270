// TCP data links against the loopback agent acceptor and the fault servers:
// what the agent receives, the pin, the hello checks, and that no failure
// path leaves a descriptor behind.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <future>

#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/identity/crypto.hpp"
#include "measurement/tcp/data_link_fixture.hpp"
#include "support/fault_servers.hpp"
#include "support/loopback_tls_server.hpp"
#include "support/manual_time_provider.hpp"
#include "varnel/measurement/model/block_fault_exception.hpp"
#include "varnel/measurement/tcp/tcp_info_recorder.hpp"
#include "varnel/measurement/tcp/tcp_link.hpp"
#include "varnel/protocol/kinds.hpp"
#include "varnel/protocol/tcp_wire.hpp"

namespace varnel {
namespace {

namespace asio = boost::asio;
using dravin::testing::ManualTimeProvider;
using dravin::testing::TestPki;
using testing::AcceptorOptions;
using testing::DataConnectionRecord;
using testing::FaultServer;
using testing::LoopbackDataAcceptor;
using testing::MakeLinkEnv;
using Outcome = DataConnectionRecord::Outcome;

class TcpLinkTest : public ::testing::Test {
 protected:
  std::shared_ptr<TcpLink> Open(std::shared_ptr<const BlockEnv> env, std::uint16_t port, bool tls,
                                std::uint32_t key = 7, bool hello = true,
                                dravin::StopToken token = dravin::StopToken()) {
    return dravin::RunBlocking(pool_.Executor(), TcpLink::OpenAsync(std::move(env), port, tls, key, hello, token));
  }

  // How opening failed, read on the pool thread that caught the failure:
  // an exception handed across threads is released by whichever thread
  // lets go last, through reference counts ThreadSanitizer cannot see.
  struct Failure {
    bool Failed = false;
    dravin::ErrorKind Kind = dravin::ErrorKind::Io;
    bool BlockFault = false;
    std::string Message;
  };
  Failure OpenFailure(std::shared_ptr<const BlockEnv> env, std::uint16_t port, bool tls) {
    auto work = [env, port, tls]() -> asio::awaitable<Failure> {
      Failure failure;
      try {
        auto link = co_await TcpLink::OpenAsync(env, port, tls, 7, true, dravin::StopToken());
        link->Dispose();
      } catch (const dravin::NodeException& e) {
        failure.Failed = true;
        failure.Kind = e.Kind();
        failure.BlockFault = dynamic_cast<const BlockFaultException*>(&e) != nullptr;
        failure.Message = e.what();
      }
      co_return failure;
    };
    return dravin::Spawn(pool_.Executor(), work).Get();
  }

  // Writes `bytes` on the link's strand.
  void Write(const std::shared_ptr<TcpLink>& link, std::vector<std::uint8_t> bytes) {
    auto work = [link, bytes]() -> asio::awaitable<void> {
      co_await TcpWire::WriteMessageAsync(link->Stream(), bytes, dravin::StopToken());
    };
    dravin::Spawn(link->Executor(), work).Get();
  }

  // Reads one message on the link's strand; none at the end of the stream.
  std::optional<std::vector<std::uint8_t>> Read(const std::shared_ptr<TcpLink>& link) {
    auto work = [link]() -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
      TcpWire::ReadBuffer buffer;
      std::vector<std::uint8_t> payload;
      if (!co_await TcpWire::ReadMessageAsync(link->Stream(), buffer, payload, dravin::StopToken())) {
        co_return std::nullopt;
      }
      co_return payload;
    };
    return dravin::Spawn(link->Executor(), work).Get();
  }

  ManualTimeProvider time_;
  MonoClock clock_{time_};
  dravin::WorkerPool pool_{2};
};

TEST_F(TcpLinkTest, PlainLinkWithoutKnockOrHelloCarriesOnlyTheBlocksBytes) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto env = MakeLinkEnv(clock_, {.Knock = false, .Pin = false, .Session = false});
  auto link = Open(env, acceptor.local_endpoint().port(), false, 7, false);
  EXPECT_FALSE(link->TlsUs().has_value());
  EXPECT_GE(link->TcpUs(), 0);
  Write(link, {0x61, 0x62, 0x63});

  asio::ip::tcp::socket peer = acceptor.accept();
  std::array<std::uint8_t, 4> first{};
  asio::read(peer, asio::buffer(first));
  EXPECT_EQ(first, (std::array<std::uint8_t, 4>{0x03, 0x61, 0x62, 0x63}));
  bool noDelay = false;
  asio::ip::tcp::no_delay option;
  link->Socket().get_option(option);
  noDelay = option.value();
  EXPECT_TRUE(noDelay);
}

TEST_F(TcpLinkTest, KnockAndHelloAreExactlyWhatTheAgentChecks) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    LoopbackDataAcceptor agent(AcceptorOptions(tls, time_));
    auto stats = std::make_shared<testing::EchoResponderStats>();
    agent.Responders()->Register(0x9000000Au, testing::MakeEchoResponder(stats));
    auto env = MakeLinkEnv(clock_);

    auto first = Open(env, agent.Port(), tls, 0x9000000Au);
    auto second = Open(env, agent.Port(), tls, 0x9000000Au);
    EXPECT_EQ(first->TlsUs().has_value(), tls);
    ASSERT_TRUE(agent.WaitForRecords(2));
    const auto records = agent.Records();
    for (const auto& record : records) {
      EXPECT_EQ(record.Result, Outcome::Served) << testing::NameOf(record.Result);
      EXPECT_EQ(record.Key, 0x9000000Au);
      ASSERT_EQ(record.Knock.size(), 32u);
      ASSERT_EQ(record.Hello.size(), 47u);
      // The target is an address, which is no server name.
      EXPECT_TRUE(record.ServerName.empty()) << record.ServerName;
    }
    // Fresh randomness in each knock and each hello nonce.
    EXPECT_NE(records[0].Knock, records[1].Knock);
    EXPECT_FALSE(std::equal(records[0].Hello.begin() + 15, records[0].Hello.begin() + 31,
                            records[1].Hello.begin() + 15));

    // The connection carries the block's messages after the hello, both ways.
    Write(first, {1, 2, 3, 4});
    EXPECT_EQ(Read(first), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    first->Dispose();
    second->Dispose();
  }
}

TEST_F(TcpLinkTest, TheKnockUsesTheClocksThirtySecondStep) {
  // The agent checks knocks against the manual clock's time; a knock made at
  // another step (a minute off) is refused, one within the step window passes.
  ManualTimeProvider agentTime;
  agentTime.SetUtcNow(time_.UtcNow() + std::chrono::minutes(2));
  LoopbackDataAcceptor agent(AcceptorOptions(false, agentTime));
  auto stats = std::make_shared<testing::EchoResponderStats>();
  agent.Responders()->Register(7, testing::MakeEchoResponder(stats));
  auto env = MakeLinkEnv(clock_);
  Open(env, agent.Port(), false)->Dispose();
  time_.Advance(std::chrono::minutes(2));
  Open(env, agent.Port(), false)->Dispose();
  ASSERT_TRUE(agent.WaitForRecords(2));
  EXPECT_EQ(agent.Records()[0].Result, Outcome::KnockRefused);
  EXPECT_EQ(agent.Records()[1].Result, Outcome::Served);
}

TEST_F(TcpLinkTest, PinnedKeyDecidesAloneWhetherTlsIsAccepted) {
  struct Case {
    const char* name;
    const dravin::testing::TestCertificate* presented;
    const dravin::testing::TestCertificate* pinned;  // null: no pin
    bool accepted;
  };
  const TestPki& pki = TestPki::Shared();
  const Case cases[] = {
      {"self-signed leaf with the pinned key", &pki.SelfSignedLeaf, &pki.SelfSignedLeaf, true},
      {"expired leaf with the pinned key", &pki.ExpiredLeaf, &pki.ExpiredLeaf, true},
      {"valid CA-issued leaf with another key", &pki.Leaf, &pki.SelfSignedLeaf, false},
      {"no pin: the platform's checks refuse an unknown issuer", &pki.SelfSignedLeaf, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dravin::testing::LoopbackTlsServer server({.Certificate = *c.presented, .PreHandshakeBytes = 32});
    auto env = MakeLinkEnv(clock_, {.Pin = c.pinned != nullptr});
    if (c.pinned) env->TlsPin = testing::PinOf(*c.pinned);
    if (c.accepted) {
      auto link = Open(env, server.Port(), true, 7, false);
      EXPECT_TRUE(link->TlsUs().has_value());
      EXPECT_NE(server.Accept(), nullptr);
    } else {
      EXPECT_THROW(Open(env, server.Port(), true, 7, false), dravin::TlsAuthenticationException);
      EXPECT_EQ(server.Accept(std::chrono::milliseconds(0)), nullptr);
    }
  }
}

TEST_F(TcpLinkTest, PinMatchesTheKeyNotTheCertificate) {
  const TestPki& pki = TestPki::Shared();
  auto load = [](const dravin::testing::TestCertificate& c) {
    const unsigned char* p = c.CertificateDer.data();
    return d2i_X509(nullptr, &p, static_cast<long>(c.CertificateDer.size()));
  };
  X509* self = load(pki.SelfSignedLeaf);
  X509* other = load(pki.Leaf);
  const auto pin = testing::PinOf(pki.SelfSignedLeaf);
  EXPECT_TRUE(TcpLink::PinMatches(self, pin));
  EXPECT_FALSE(TcpLink::PinMatches(other, pin));
  EXPECT_FALSE(TcpLink::PinMatches(nullptr, pin));
  auto wholeCertificateHash = dravin::Crypto::Sha256(pki.SelfSignedLeaf.CertificateDer);
  EXPECT_FALSE(TcpLink::PinMatches(self, wholeCertificateHash));
  X509_free(self);
  X509_free(other);
}

TEST_F(TcpLinkTest, TheAcceptorRefusesForgedHellos) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 32> key;
    std::uint64_t session;
    Outcome expected;
  };
  const Case cases[] = {
      {"right session and key", testing::kSessionKey, testing::kSessionId, Outcome::Served},
      {"another key: wrong tag", testing::Bytes32(0x11), testing::kSessionId, Outcome::HelloRefused},
      {"another session id", testing::kSessionKey, testing::kSessionId + 1, Outcome::HelloRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackDataAcceptor agent(AcceptorOptions(true, time_));
    auto stats = std::make_shared<testing::EchoResponderStats>();
    agent.Responders()->Register(7, testing::MakeEchoResponder(stats));
    auto link = Open(MakeLinkEnv(clock_, {}, nullptr, c.key, c.session), agent.Port(), true);
    ASSERT_TRUE(agent.WaitForRecords(1));
    EXPECT_EQ(agent.Records()[0].Result, c.expected) << testing::NameOf(agent.Records()[0].Result);
    if (c.expected != Outcome::Served) {
      // The agent drops the connection; the dialer reads its end.
      EXPECT_FALSE(Read(link).has_value());
    }
    link->Dispose();
  }
}

TEST_F(TcpLinkTest, AnAcceptorThatAlsoServesPlainTellsTheDialsApartByTheirFirstByte) {
  struct Case {
    const char* name;
    bool alsoPlain;
    bool dialTls;
    Outcome expected;
  };
  const Case cases[] = {
      {"TLS only, TLS dial", false, true, Outcome::Served},
      {"TLS only, plain dial", false, false, Outcome::TlsFailed},
      {"both, plain dial", true, false, Outcome::Served},
      {"both, TLS dial", true, true, Outcome::Served},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = AcceptorOptions(true, time_);
    options.AlsoPlain = c.alsoPlain;
    LoopbackDataAcceptor agent(options);
    auto stats = std::make_shared<testing::EchoResponderStats>();
    agent.Responders()->Register(7, testing::MakeEchoResponder(stats));
    auto link = Open(MakeLinkEnv(clock_), agent.Port(), c.dialTls);
    EXPECT_EQ(link->TlsUs().has_value(), c.dialTls);
    ASSERT_TRUE(agent.WaitForRecords(1));
    const auto record = agent.Records()[0];
    EXPECT_EQ(record.Result, c.expected) << testing::NameOf(record.Result);
    if (c.expected == Outcome::Served) {
      EXPECT_EQ(record.Hello.size(), 47u);
      Write(link, {5, 6, 7});
      EXPECT_EQ(Read(link), (std::vector<std::uint8_t>{5, 6, 7}));
    } else {
      EXPECT_FALSE(Read(link).has_value());
    }
    link->Dispose();
  }
}

TEST_F(TcpLinkTest, WithoutADataSessionTheHelloFailsAfterConnectAndTls) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    LoopbackDataAcceptor agent(AcceptorOptions(tls, time_));
    const Failure failure = OpenFailure(MakeLinkEnv(clock_, {.Session = false}), agent.Port(), tls);
    EXPECT_TRUE(failure.BlockFault);
    EXPECT_EQ(failure.Message, "no data session");
    // The agent saw the knock and the TLS handshake, then the end instead
    // of a hello.
    ASSERT_TRUE(agent.WaitForRecords(1));
    const auto record = agent.Records()[0];
    EXPECT_EQ(record.Result, Outcome::HelloRefused);
    EXPECT_EQ(record.Knock.size(), 32u);
    EXPECT_TRUE(record.Hello.empty());
  }
}

TEST_F(TcpLinkTest, AStopEndsAnOpeningThatNeverGetsAnAnswer) {
  FaultServer silent(FaultServer::Mode::Silent);
  dravin::StopSource stop;
  auto env = MakeLinkEnv(clock_);
  auto task = dravin::Spawn(pool_.Executor(), TcpLink::OpenAsync(env, silent.Port(), true, 7, true, stop.Token()));
  ASSERT_TRUE(silent.WaitForAccepted(1));
  EXPECT_FALSE(task.WaitFor(std::chrono::milliseconds(20)));
  stop.RequestStop();
  EXPECT_THROW(task.Get(), dravin::OperationCanceledException);
}

// Every failure path closes the connection it opened: the table runs
// twice, and the second round must leave the descriptor count where the
// first found it.
TEST_F(TcpLinkTest, NoFailurePathLeaksTheConnection) {
  auto runTable = [&] {
    const std::uint16_t closed = testing::ClosedLoopbackPort();
    EXPECT_THROW(Open(MakeLinkEnv(clock_), closed, true), dravin::SocketException);

    {
      FaultServer silent(FaultServer::Mode::Silent);
      dravin::StopSource stop;
      auto task = dravin::Spawn(pool_.Executor(),
                                TcpLink::OpenAsync(MakeLinkEnv(clock_), silent.Port(), true, 7, true, stop.Token()));
      EXPECT_TRUE(silent.WaitForAccepted(1));
      stop.RequestStop();
      EXPECT_THROW(task.Get(), dravin::OperationCanceledException);
    }
    {
      dravin::testing::LoopbackTlsServer otherKey({.Certificate = TestPki::Shared().Leaf, .PreHandshakeBytes = 32});
      EXPECT_THROW(Open(MakeLinkEnv(clock_), otherKey.Port(), true), dravin::TlsAuthenticationException);
    }
    for (const auto mode : {FaultServer::Mode::ResetOnAccept, FaultServer::Mode::CloseAfterDelay}) {
      FaultServer server(mode, std::chrono::milliseconds(30));
      const Failure failure = OpenFailure(MakeLinkEnv(clock_), server.Port(), true);
      ASSERT_TRUE(failure.Failed) << "a TLS handshake passed against a server that never speaks TLS";
      const auto kind = failure.Kind;
      EXPECT_TRUE(kind == dravin::ErrorKind::Socket || dravin::IsKind(kind, dravin::ErrorKind::Io) ||
                  kind == dravin::ErrorKind::TlsAuthentication)
          << failure.Message;
    }
    {
      LoopbackDataAcceptor agent(AcceptorOptions(true, time_));
      EXPECT_THROW(Open(MakeLinkEnv(clock_, {.Session = false}), agent.Port(), true), BlockFaultException);
      EXPECT_TRUE(agent.WaitForRecords(1));
    }
  };
  runTable();
  const std::size_t before = testing::OpenDescriptorCount();
  runTable();
  EXPECT_EQ(testing::OpenDescriptorCount(), before);
}

TEST(TcpInfoRecorderTest, SamplesAConnectionAtItsIntervalAndNothingWithoutOne) {
  asio::io_context io;
  ManualTimeProvider time(io);
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  const std::array<std::uint8_t, 100> bytes{};
  asio::write(client, asio::buffer(bytes));

  const KindSpec& kind = *Kinds::Find(kind_ids::TcpEcho);
  TcpInfoRecorder recorder(MonoClock(time, [&time] {
                             return std::chrono::duration_cast<std::chrono::microseconds>(
                                        time.MonotonicNow().time_since_epoch())
                                 .count();
                           }),
                           kind, Side::Agent);
  dravin::StopSource stop;
  auto run = dravin::Spawn(io.get_executor(),
                           recorder.RunAsync(static_cast<int>(client.native_handle()), std::chrono::milliseconds(100),
                                             stop.Token()));
  time.RunReady();
  time.Advance(std::chrono::milliseconds(99));
  EXPECT_EQ(recorder.Store().End(), 0);
  time.Advance(std::chrono::milliseconds(1));
  time.Advance(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder.Store().End(), 3);
  stop.RequestStop();
  time.RunReady();
  EXPECT_TRUE(run.IsDone());
  EXPECT_EQ(run.Error(), nullptr);

  const RawStream rows = recorder.Store().TakeNew(false);
  ASSERT_EQ(rows.Count, 3);
  EXPECT_EQ(rows.Column("side")->Values, (std::vector<std::int64_t>(3, 1)));
  const auto& ts = rows.Column("ts")->Values;
  EXPECT_EQ(ts[1] - ts[0], 100'000);
  EXPECT_EQ(ts[2] - ts[1], 100'000);
  EXPECT_GT(rows.Column("segs_out")->Values[0], 0);
  EXPECT_GE(rows.Column("bytes_acked")->Values[2], 100);
  EXPECT_GT(rows.Column("cwnd")->Values[0], 0);

  // A descriptor that is no TCP connection gives nothing, and nothing is
  // recorded for it.
  asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  EXPECT_FALSE(recorder.SampleOnce(static_cast<int>(udp.native_handle())));
  EXPECT_FALSE(recorder.SampleOnce(-1));
  EXPECT_EQ(recorder.Store().End(), 3);
}

TEST(TcpResponderRegistryTest, AScopedRegistrationRemovesOnlyItsOwnResponder) {
  auto registry = TcpResponderRegistry::Create();
  TcpResponder a = [](std::shared_ptr<TcpConnection>, dravin::StopToken) -> asio::awaitable<void> { co_return; };
  TcpResponder b = a;
  {
    auto first = registry->RegisterScoped(5, a);
    EXPECT_TRUE(registry->Find(5));
    // A newer responder for the same key survives the older registration.
    auto second = registry->RegisterScoped(5, b);
    first.Release();
    EXPECT_TRUE(registry->Find(5));
  }
  EXPECT_FALSE(registry->Find(5));
  registry->Register(6, a);
  registry->Unregister(6);
  EXPECT_EQ(registry->Count(), 0u);
  EXPECT_THROW(registry->Register(1, TcpResponder()), dravin::ArgumentException);
}

}  // namespace
}  // namespace varnel
