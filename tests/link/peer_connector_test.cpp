// The peer connector on loopback, against the loopback agent.

#include "dravin/link/peer_connector.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "dravin/link/peer_handshake.hpp"
#include "link/link_test_helpers.hpp"
#include "support/fault_servers.hpp"
#include "support/loopback_agent.hpp"
#include "support/manual_time_provider.hpp"

namespace dravin {
namespace {

using testing::AgentAnswer;
using testing::AgentChallenge;
using testing::AgentHandshake;
using testing::AgentWire;
using testing::LoopbackAgent;
using testing::LoopbackAgentOptions;
using testing::TestPki;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kMaxFrame = 8 * 1024 * 1024;
constexpr const char* kProbeId = "prb-7";

std::size_t OpenDescriptors() { return varnel::testing::OpenDescriptorCount(); }

class PeerConnectorTest : public ::testing::Test {
 protected:
  LoopbackAgentOptions AgentOptions() {
    LoopbackAgentOptions options;
    options.ProbeSpki.assign(probe_.Spki().begin(), probe_.Spki().end());
    options.Time = &time_;
    return options;
  }

  TaskHandle<PeerConnection> Connect(const LoopbackAgent& agent, std::string host = "127.0.0.1",
                                     StopToken stop = {}, std::uint16_t port = 0) {
    Bytes pin(agent.Spki().begin(), agent.Spki().end());
    return Spawn(pool_.Executor(),
                 PeerConnector::ConnectAsync(std::move(host), port != 0 ? port : agent.Port(), std::move(pin), probe_,
                                             kProbeId, "0.3.2", kMaxFrame, time_, std::move(stop)));
  }

  static PeerConnection Finish(const TaskHandle<PeerConnection>& task) {
    if (!task.WaitFor(testing::kFixtureWait)) throw std::runtime_error("the connect did not end in time");
    return task.Get();
  }

  // The failure a connect ended with, held until the pool has joined; it
  // must end in time and fail (a success or a hang stands in as a
  // std::runtime_error).
  std::exception_ptr Failure(const TaskHandle<PeerConnection>& task) {
    if (!task.WaitFor(testing::kFixtureWait)) {
      return std::make_exception_ptr(std::runtime_error("the connect did not end in time"));
    }
    if (!task.Error()) return std::make_exception_ptr(std::runtime_error("the connect succeeded"));
    return failures_.Hold(task.Error());
  }

  void Dispose(PeerConnection& connection) {
    testing::AwaitOn(pool_.Executor(), connection.Transport->DisposeAsync());
  }

  const NodeIdentity probe_ = NodeIdentity::Create();
  testing::ManualTimeProvider time_;
  testing::HeldFailures failures_;
  WorkerPool pool_{2};
};

class PeerConnectorFamilies : public PeerConnectorTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PeerConnectorFamilies, AGoodHandshakeAgreesTheSameSession) {
  auto options = AgentOptions();
  options.BindAddress = GetParam();
  LoopbackAgent agent(options);
  PeerConnection connection = Finish(Connect(agent, GetParam()));

  const auto seen = agent.NextHandshake();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Outcome, AgentHandshake::End::Established);
  EXPECT_TRUE(seen->KnockAccepted);
  EXPECT_TRUE(seen->SignatureValid);
  EXPECT_FALSE(seen->ServerName) << "an IP literal went out as a server name";
  EXPECT_FALSE(seen->ClientCertificate);
  ASSERT_TRUE(seen->Request);
  EXPECT_EQ(seen->Request->PeerId, kProbeId);
  EXPECT_EQ(seen->Request->Version, "0.3.2");

  // The knock the agent got is a token of the current step under the key it
  // derived on its own.
  ASSERT_EQ(seen->Knock.size(), 32u);
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(time_.UtcNow().time_since_epoch()).count();
  const auto mac = NodeIdentity::KnockMac(agent.KnockKey(), nowMs / NodeIdentity::KnockStepMs,
                                          std::span<const std::uint8_t, 16>(seen->Knock.data(), 16));
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), seen->Knock.begin() + 16));

  ASSERT_TRUE(connection.Transport && connection.Info);
  const PeerSessionInfo& info = *connection.Info;
  EXPECT_EQ(info.PeerId, kProbeId);
  EXPECT_EQ(info.Version, std::nullopt);
  EXPECT_EQ(info.Remote, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(GetParam()), agent.Port()));
  ASSERT_TRUE(seen->Credentials);
  EXPECT_TRUE(std::ranges::equal(info.Credentials.SessionId(), seen->Credentials->SessionId()));
  EXPECT_TRUE(std::ranges::equal(info.Credentials.Key(), seen->Credentials->Key()));

  // The transport is live and framed, and disposing it ends the connection.
  auto link = agent.NextLink();
  ASSERT_NE(link, nullptr);
  testing::AwaitOn(pool_.Executor(), connection.Transport->SendAsync(RpcFrame::Binary({16, 1, 2}), {}));
  const auto frame = link->Receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Kind, AgentWire::BinaryKind);
  EXPECT_EQ(frame->Payload, (Bytes{16, 1, 2}));
  Dispose(connection);
  EXPECT_TRUE(link->WaitForProbeClose());
}

INSTANTIATE_TEST_SUITE_P(Loopback, PeerConnectorFamilies, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "IPv4" : "IPv6"); });

TEST_F(PeerConnectorTest, ConnectsAtOnceKeepTheirSessionsApart) {
  LoopbackAgent agent(AgentOptions());
  std::vector<TaskHandle<PeerConnection>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(Connect(agent));
  std::vector<PeerConnection> connections;
  for (const auto& task : tasks) connections.push_back(Finish(task));
  std::set<std::uint64_t> ids;
  for (auto& connection : connections) {
    ids.insert(connection.Info->Credentials.SessionIdValue());
    Dispose(connection);
  }
  EXPECT_EQ(ids.size(), connections.size());
}

TEST_F(PeerConnectorTest, AHostNameIsResolvedAndSentAsTheServerName) {
  LoopbackAgent agent(AgentOptions());
  PeerConnection connection = Finish(Connect(agent, "localhost"));
  const auto seen = agent.NextHandshake();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Outcome, AgentHandshake::End::Established);
  EXPECT_EQ(seen->ServerName, "localhost");
  Dispose(connection);
}

TEST_F(PeerConnectorTest, OnlyThePinnedKeyCountsNotTheCertificateAroundIt) {
  const auto& pki = TestPki::Shared();
  const struct {
    const char* Name;
    const testing::TestCertificate& Certificate;
  } accepted[] = {{"self-signed", pki.SelfSignedLeaf}, {"expired", pki.ExpiredLeaf}, {"wrong name", pki.WrongHostLeaf}};
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.Name);
    auto options = AgentOptions();
    options.Certificate = c.Certificate;
    LoopbackAgent agent(options);
    PeerConnection connection = Finish(Connect(agent));
    Dispose(connection);
  }

  // Another key fails TLS, even one a trusted authority signed for this
  // very address, and nothing follows the TLS attempt.
  auto options = AgentOptions();
  options.PresentedCertificate = pki.Leaf;
  LoopbackAgent agent(options);
  const auto failure = Failure(Connect(agent));
  EXPECT_THROW(std::rethrow_exception(failure), TlsAuthenticationException);
  const auto seen = agent.NextHandshake();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->KnockAccepted);
  EXPECT_EQ(seen->Outcome, AgentHandshake::End::TlsFailed);
  EXPECT_FALSE(seen->RequestKind);
  EXPECT_TRUE(seen->Nonce.empty()) << "a challenge went out";
}

struct FailureCase {
  const char* Name;
  std::function<void(LoopbackAgentOptions&)> Configure;
  // The message of the InvalidOperationException; empty: another failure kind.
  std::string Message;
};

TEST_F(PeerConnectorTest, EveryFailureEndsTheAttemptAndClosesTheSocket) {
  const std::string noChallenge(PeerHandshake::NoChallengeMessage);
  const std::string failed(PeerHandshake::AuthFailedPrefix);
  auto challengeIs = [](Bytes bytes) {
    return [bytes](LoopbackAgentOptions& o) {
      o.Challenge = AgentChallenge::Replace;
      o.ChallengeReplacement = bytes;
    };
  };
  auto answerIs = [](Bytes bytes) {
    return [bytes](LoopbackAgentOptions& o) {
      o.Answer = AgentAnswer::Replace;
      o.AnswerReplacement = bytes;
    };
  };
  Bytes unknownKind = AgentWire::Frame(2, "{}");
  Bytes oversize = AgentWire::Frame(AgentWire::TextKind, "");
  oversize[0] = 1, oversize[3] = 0x80;  // announces 2 GiB and 1 byte

  const FailureCase cases[] = {
      {"challenge: closed", [](LoopbackAgentOptions& o) { o.Challenge = AgentChallenge::Close; }, noChallenge},
      {"challenge: binary frame", challengeIs(AgentWire::Frame(AgentWire::BinaryKind, "x")), noChallenge},
      {"challenge: method in other case",
       challengeIs(AgentWire::TextFrame(R"({"method":"Dravin.Peer.Challenge","params":{"nonce":"","ecdh_pub":""}})")),
       noChallenge},
      {"challenge: no params", challengeIs(AgentWire::TextFrame(R"({"method":"dravin.peer.challenge"})")), noChallenge},
      {"challenge: unknown frame kind", challengeIs(unknownKind), noChallenge},
      {"challenge: frame too large", challengeIs(oversize), noChallenge},
      {"challenge: malformed JSON", challengeIs(AgentWire::TextFrame("{\"method\"")), ""},
      {"answer: wrong session id", [](LoopbackAgentOptions& o) { o.Answer = AgentAnswer::WrongSessionId; },
       std::string(PeerHandshake::SessionMismatchMessage)},
      {"answer: error", [](LoopbackAgentOptions& o) { o.Answer = AgentAnswer::Error; }, failed + "dravin_unauthorized"},
      {"answer: error without a code",
       [](LoopbackAgentOptions& o) {
         o.Answer = AgentAnswer::Error;
         o.ErrorCode.reset();
       },
       failed},
      {"answer: binary frame", answerIs(AgentWire::Frame(AgentWire::BinaryKind, "x")), failed},
      {"answer: unknown frame kind", answerIs(unknownKind), failed},
      {"answer: closed", [](LoopbackAgentOptions& o) { o.Answer = AgentAnswer::Close; }, failed},
      {"answer: no result", answerIs(AgentWire::TextFrame(R"({"jsonrpc":"2.0","id":1})")),
       std::string(PeerHandshake::NoResultMessage)},
      {"knock of another probe", [](LoopbackAgentOptions& o) { o.ProbeSpki = TestPki::Shared().Leaf.SpkiDer; }, ""},
  };

  {
    // The first connect of a process sets up what every later one shares.
    LoopbackAgent agent(AgentOptions());
    PeerConnection connection = Finish(Connect(agent));
    Dispose(connection);
  }
  const std::size_t before = OpenDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto options = AgentOptions();
    c.Configure(options);
    LoopbackAgent agent(options);
    const auto failure = Failure(Connect(agent));
    try {
      std::rethrow_exception(failure);
    } catch (const OperationCanceledException& e) {
      ADD_FAILURE() << "cancelled: " << e.what();
    } catch (const InvalidOperationException& e) {
      EXPECT_EQ(e.what(), c.Message);
    } catch (const NodeException& e) {
      EXPECT_TRUE(c.Message.empty()) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  {
    // A port nobody listens on.
    const std::uint16_t port = varnel::testing::ClosedLoopbackPort();
    LoopbackAgent agent(AgentOptions());
    const auto failure = Failure(Connect(agent, "127.0.0.1", {}, port));
    try {
      std::rethrow_exception(failure);
    } catch (const SocketException& e) {
      EXPECT_EQ(e.Error(), SocketError::Refused);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(PeerConnectorTest, ASilentAgentRunsIntoTheDeadline) {
  auto options = AgentOptions();
  options.Challenge = AgentChallenge::Silent;
  LoopbackAgent agent(options);
  StopSource caller;
  auto task = Connect(agent, "127.0.0.1", caller.Token());
  ASSERT_TRUE(agent.WaitForTlsHandshakes(1));
  ASSERT_TRUE(time_.WaitForPendingWaits(1));

  time_.Advance(PeerConnector::ConnectTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(time_.PendingWaits(), 1u) << "the deadline fired early";
  time_.Advance(std::chrono::milliseconds(1));
  EXPECT_THROW(std::rethrow_exception(Failure(task)), OperationCanceledException);
  EXPECT_FALSE(caller.StopRequested());
  // The agent sees the connection end: the socket went with the failure.
  const auto seen = agent.NextHandshake();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Outcome, AgentHandshake::End::Misbehaved);
  EXPECT_EQ(time_.PendingWaits(), 0u);
}

TEST_F(PeerConnectorTest, TheCallersStopEndsTheAttemptAsCancelled) {
  auto options = AgentOptions();
  options.Answer = AgentAnswer::Silent;
  LoopbackAgent agent(options);
  StopSource caller;
  auto task = Connect(agent, "127.0.0.1", caller.Token());
  ASSERT_TRUE(agent.WaitForTlsHandshakes(1));
  caller.RequestStop();
  EXPECT_THROW(std::rethrow_exception(Failure(task)), OperationCanceledException);
  EXPECT_TRUE(caller.StopRequested());
  const auto seen = agent.NextHandshake();
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->Outcome, AgentHandshake::End::Established);
  // The deadline went with the call.
  EXPECT_EQ(time_.PendingWaits(), 0u);
}

TEST_F(PeerConnectorTest, BadArgumentsOpenNothing) {
  LoopbackAgent agent(AgentOptions());
  for (const std::int32_t port : {0, -1, 65536}) {
    Bytes pin(agent.Spki().begin(), agent.Spki().end());
    auto task = Spawn(pool_.Executor(), PeerConnector::ConnectAsync("127.0.0.1", port, pin, probe_, kProbeId, "0.3.2",
                                                                     kMaxFrame, time_, {}));
    EXPECT_THROW(std::rethrow_exception(Failure(task)), ArgumentOutOfRangeException);
  }
  auto task = Spawn(pool_.Executor(), PeerConnector::ConnectAsync("127.0.0.1", agent.Port(), Bytes{1, 2, 3}, probe_,
                                                                   kProbeId, "0.3.2", kMaxFrame, time_, {}));
  EXPECT_THROW(std::rethrow_exception(Failure(task)), CryptographicException);
  EXPECT_FALSE(agent.NextHandshake(std::chrono::milliseconds(50))) << "a bad key still dialled the agent";
}

}  // namespace
}  // namespace dravin
