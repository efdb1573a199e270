// The server link against the loopback panel, on real sockets.

#include "dravin/link/dravin_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/serialize.hpp>

#include "dravin/core/base64.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/stop_aware.hpp"
#include "dravin/identity/ecdsa_signature.hpp"
#include "link/server_link_fixture.hpp"
#include "support/fault_servers.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::ChallengeScript;
using testing::LoopbackPanel;
using testing::LoopbackPanelOptions;
using testing::PanelConnection;
using testing::Eventually;

namespace bj = boost::json;

// The names come back in the order the members stand in the object, which Boost.JSON keeps as
// parsed, so an ElementsAre on the result also checks the order on the wire.
std::vector<std::string> Keys(const bj::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

// The reference points into `message`, which must outlive it. A message without "params", or with
// params that are no object, throws and so fails the test.
const bj::object& Params(const bj::object& message) { return message.at("params").as_object(); }

// Throws when the value is no string, so a member of the wrong type fails the test rather than
// comparing as some converted text.
std::string Text(const bj::value& value) { return std::string(value.as_string()); }

class ServerLinkTest : public testing::ServerLinkFixture {};

// --- handshake ---------------------------------------------------------------

TEST_F(ServerLinkTest, PlainHandshakeSendsExactlyTheAuthenticationAndTheHello) {
  LoopbackPanel panel;
  auto options = Options(panel);
  // What this provider returns appears unchanged as the last member, "meta", of the hello's
  // params, compared below.
  options.HelloMeta = [] { return std::optional<bj::value>(bj::object{{"owners", bj::array{"c1"}}}); };
  StartLink(options);

  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  // The query of the configured address goes out with the upgrade request. The back-off test
  // further down checks that the same query stays out of the log.
  EXPECT_EQ(connection->Target(), "/api/agent/v1/rpc?site=lab");
  EXPECT_EQ(connection->Socket().Request().count("Sec-WebSocket-Protocol"), 0u);

  // A challenge that carries a panel key, to a node without pinned keys:
  // still the plain mode.
  ASSERT_TRUE(connection->SendChallenge(Pinned()));
  const auto auth = connection->ReceiveAuth();
  ASSERT_TRUE(auth);
  EXPECT_TRUE(connection->AuthArrivedPlain());
  EXPECT_THAT(Keys(*auth), ElementsAre("jsonrpc", "id", "method", "params"));
  EXPECT_EQ(auth->at("id").as_int64(), 1);
  EXPECT_EQ(Text(auth->at("method")), "dravin.auth");
  // Exactly two members: neither a node_eph, which would start a key agreement, nor the
  // attestation members, since this node has no provider for them.
  EXPECT_THAT(Keys(Params(*auth)), ElementsAre("node_id", "signature"));
  EXPECT_EQ(Text(Params(*auth).at("node_id")), "prb-test-1");
  EXPECT_TRUE(connection->AuthSignatureValid(NodeSpki()));

  ASSERT_TRUE(connection->AcceptAuth());
  const auto hello = connection->ReceiveMethod("dravin.hello");
  ASSERT_TRUE(hello);
  // The hello has id 1 although the authentication had id 1 as well, so the authentication does
  // not use up a number of the session's requests.
  EXPECT_EQ(hello->at("id").as_int64(), 1);
  // Comparing the serialized text pins the members, their order and their types at once. The
  // literal now_utc_ms can match because the link reads the test's clock, which stands still here.
  EXPECT_EQ(bj::serialize(hello->at("params")),
            R"({"node_version":"0.3.2","capabilities":["varnel.v1"],"now_utc_ms":1767225600000,"meta":{"owners":["c1"]}})");
  // The answer must name id 1 to reach the waiting hello. The link counts as up once the hello is
  // answered, not when the authentication is accepted.
  ASSERT_TRUE(connection->Respond(1, R"({"server_time_ms":5,"clock_offset_ms":0})"));

  ASSERT_TRUE(WaitForLog("link up"));
  EXPECT_EQ(LastField("link up", "result"), "connected");
  EXPECT_FALSE(link_->Encrypted());
  // Polled, so that the test does not depend on whether the connect callback or the log line comes
  // first.
  EXPECT_TRUE(Eventually([&] { return Connects() == 1; }));
  EXPECT_NE(link_->CurrentSession(), nullptr);
}

TEST_F(ServerLinkTest, TheAttestationTravelsWithTheAuthentication) {
  LoopbackPanel panel;
  auto options = Options(panel);
  // The three fields travel as "binary", "release" and "release_sig", behind the two members that
  // are there without a provider. The manifest is sent as a string holding JSON text, not as a
  // nested object, so its bytes arrive as they were given.
  options.Attestation = [] {
    BinaryAttestation attestation;
    attestation.Sha256 = "9f86d081";
    attestation.Manifest = "{\"version\":\"0.3.2\"}";
    attestation.Signature = "c2ln";
    return std::optional(attestation);
  };
  StartLink(options);
  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->SendChallenge());
  const auto auth = connection->ReceiveAuth();
  ASSERT_TRUE(auth);
  EXPECT_THAT(Keys(Params(*auth)), ElementsAre("node_id", "signature", "binary", "release", "release_sig"));
  EXPECT_EQ(Text(Params(*auth).at("binary")), "9f86d081");
  EXPECT_EQ(Text(Params(*auth).at("release")), "{\"version\":\"0.3.2\"}");
  EXPECT_EQ(Text(Params(*auth).at("release_sig")), "c2ln");
}

// The parameter chooses TLS below the WebSocket. The sealing must behave the same over ws and wss,
// so one body runs for both.
class SealedLinkTest : public ServerLinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SealedLinkTest, KeyAgreementSealsEverythingAfterTheAuthentication) {
  LoopbackPanelOptions panelOptions;
  panelOptions.Tls = GetParam();
  LoopbackPanel panel(panelOptions);
  // The second argument makes the node pin the panel's key, which is what turns the key agreement
  // on. The first test sends the same pinned challenge to a node without pins and stays plain.
  StartLink(Options(panel, true));

  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->SendChallenge(Pinned()));
  const auto auth = connection->ReceiveAuth();
  ASSERT_TRUE(auth);
  EXPECT_TRUE(connection->AuthArrivedPlain());
  // node_eph is the node's half of the key agreement. It has to travel in the plain
  // authentication, since the panel cannot open a sealed frame before it has it.
  EXPECT_THAT(Keys(Params(*auth)), ElementsAre("node_id", "signature", "node_eph"));
  EXPECT_TRUE(connection->AuthSignatureValid(NodeSpki()));

  // The verdict may come sealed.
  ASSERT_TRUE(connection->AcceptAuth(true));
  const auto hello = connection->ReceiveMethod("dravin.hello");
  ASSERT_TRUE(hello);
  ASSERT_TRUE(connection->Respond(hello->at("id").as_int64(), "{}"));
  ASSERT_TRUE(WaitForLog("link up"));
  EXPECT_TRUE(link_->Encrypted());

  // Both ways: a sealed push is answered sealed, the heartbeat is sealed.
  ASSERT_TRUE(connection->PushState(40, "nobody", 1, "{}"));
  const auto answer = connection->ReceiveResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("id").as_int64(), 40);
  // The heartbeat must already be waiting when the clock moves. If it were armed after the
  // advance, its 10 s would count from the new time and no heartbeat would arrive.
  ASSERT_TRUE(time_.WaitForPendingWaits(2));
  time_.Advance(10s);
  ASSERT_TRUE(connection->ReceiveMethod("dravin.heartbeat"));
  EXPECT_EQ(connection->PlainFramesAfterCipher(), 0u);
  // The three are the hello, the answer to push 40 and the heartbeat. The authentication came
  // before the cipher and counts neither here nor as a plain frame above.
  EXPECT_GE(connection->SealedFramesReceived(), 3u);
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, SealedLinkTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_F(ServerLinkTest, OnceKeysAreAgreedAPlainFrameIsTakenOnlyAsTheVerdict) {
  LoopbackPanel panel;
  StartLink(Options(panel, true));
  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->SendChallenge(Pinned()));
  ASSERT_TRUE(connection->ReceiveAuth());
  ASSERT_TRUE(connection->AcceptAuth(false));  // plain verdict: accepted
  // Receiving the hello proves that the node has taken the verdict. Without this wait the plain
  // frame below could arrive while a plain one is still allowed.
  const auto hello = connection->ReceiveMethod("dravin.hello");
  ASSERT_TRUE(hello);
  // No sealed frame has come from the panel yet, but the verdict was the
  // last plain frame the node takes: a plain answer is refused.
  ASSERT_TRUE(connection->SendPlainText(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  ASSERT_TRUE(WaitForLog("link down, retrying"));
  EXPECT_EQ(LastField("link down, retrying", "err"), "a frame on the secure link failed to authenticate");
  EXPECT_EQ(LogCount("link up"), 0u);
  EXPECT_TRUE(connection->Socket().WaitForEnd());

  // After a sealed frame a plain one is refused as well, also once up.
  PassBackoff(500ms);
  auto second = panel.Accept();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->Handshake(NodeSpki(), Pinned()));
  ASSERT_TRUE(WaitForLog("link up"));
  ASSERT_TRUE(second->SendPlainText(R"({"jsonrpc":"2.0","id":8,"method":"dravin.state.sync","params":{}})"));
  // The log was not cleared, so the second line of this text is awaited. With a count of one the
  // wait would return at once on the line of the first connection.
  ASSERT_TRUE(WaitForLog("link down, retrying", 2));
  EXPECT_EQ(LastField("link down, retrying", "err"), "a frame on the secure link failed to authenticate");
  EXPECT_TRUE(second->Socket().WaitForEnd());
}

TEST_F(ServerLinkTest, APlainBinaryFrameOrAForgedSealedOneEndsTheConnection) {
  // Each round has its own panel, link and stop source and starts with an empty log, so that the
  // waits and counts see this round's lines alone.
  for (const bool forged : {false, true}) {
    SCOPED_TRACE(forged ? "forged sealed frame" : "plain binary frame");
    log_.Clear();
    LoopbackPanel panel;
    StartLink(Options(panel, true));
    auto connection = panel.Accept();
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->Handshake(NodeSpki(), Pinned()));
    ASSERT_TRUE(WaitForLog("link up"));
    if (forged) {
      // The forged frame carries a revocation on purpose: Revoked() staying false below shows that
      // its content was not acted on before the check failed.
      ASSERT_TRUE(connection->SendForgedSealed(R"({"jsonrpc":"2.0","method":"dravin.revoked","params":{}})"));
    } else {
      const std::vector<std::uint8_t> bytes = {17, 1, 2, 3};
      ASSERT_TRUE(connection->SendPlainBinary(bytes));
    }
    ASSERT_TRUE(WaitForLog("link down, retrying"));
    EXPECT_EQ(LastField("link down, retrying", "err"), "a frame on the secure link failed to authenticate");
    EXPECT_FALSE(link_->Revoked());
    StopLink();
    // The next round's link needs a source of its own, so that the stop given to this one does not
    // carry over to it.
    stop_ = StopSource();
  }
}

TEST_F(ServerLinkTest, AServerThatCannotProveItsKeyGetsNothing) {
  const NodeIdentity stranger = NodeIdentity::Create();
  struct Case {
    const char* Name;
    ChallengeScript Script;
  };
  ChallengeScript wrongKey;
  // The script holds a pointer to the key, so `stranger` has to live as long as the scripts made
  // from it.
  wrongKey.ServerKey = &stranger;
  ChallengeScript emptySignature = Pinned();
  emptySignature.ServerSignatureText = "";
  ChallengeScript noKey;  // a plain challenge to a node that pins keys
  // All three cases must end in the same error text, whether the proof is wrong, empty or not
  // there at all.
  for (const Case& c : {Case{"signed by a key outside the set", wrongKey}, Case{"empty signature", emptySignature},
                        Case{"no key at all", noKey}}) {
    SCOPED_TRACE(c.Name);
    log_.Clear();
    LoopbackPanel panel;
    StartLink(Options(panel, true));
    auto connection = panel.Accept();
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->SendChallenge(c.Script));
    ASSERT_TRUE(WaitForLog("link down, retrying"));
    EXPECT_EQ(LastField("link down, retrying", "err"),
              "the server could not prove its identity (it is not the server your operator set authorizes)");
    EXPECT_FALSE(connection->Socket().Receive(0ms)) << "nothing was sent";
    EXPECT_TRUE(connection->Socket().WaitForEnd());
    // Looked at twice: the first check covers the time up to the log line, this one also a frame
    // sent between that line and the end of the connection.
    EXPECT_FALSE(connection->Socket().Receive(0ms));
    StopLink();
    stop_ = StopSource();
  }
}

TEST_F(ServerLinkTest, WithoutAChallengeFirstTheNodeSendsNothing) {
  LoopbackPanel panel;
  StartLink(Options(panel));
  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  ChallengeScript script;
  // The frame differs from a normal challenge in its method alone, and this node pins no keys, so
  // it is the method name that makes the node refuse it.
  script.Method = "dravin.heartbeat";
  ASSERT_TRUE(connection->SendChallenge(script));
  ASSERT_TRUE(WaitForLog("link down, retrying"));
  EXPECT_EQ(LastField("link down, retrying", "err"), "no challenge from the server");
  EXPECT_TRUE(connection->Socket().WaitForEnd());
  EXPECT_FALSE(connection->Socket().Receive(0ms));
}

TEST_F(ServerLinkTest, AnErrorVerdictIsRetriedAndMessagesBeforeItAreSkipped) {
  LoopbackPanel panel;
  StartLink(Options(panel));
  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->SendChallenge());
  ASSERT_TRUE(connection->ReceiveAuth());
  // A notification that comes while the node waits for the verdict neither counts as the verdict
  // nor ends the attempt; the refusal after it is still read.
  ASSERT_TRUE(connection->Notify("dravin.state.sync", "{}"));
  ASSERT_TRUE(connection->RefuseAuth("dravin_unauthorized"));
  ASSERT_TRUE(WaitForLog("link down, retrying"));
  EXPECT_EQ(LastField("link down, retrying", "err"), "authentication failed: dravin_unauthorized");
  // The first base delay is 1 s and the fixture's back-off takes half of it, which gives 500 ms.
  EXPECT_EQ(LastField("link down, retrying", "retry_ms"), "500");
  // A refusal code such as this one is temporary for the node. Compare dravin_node_disabled in the
  // next test, which ends the link.
  EXPECT_FALSE(link_->Revoked());
  // The disconnect callback receives the same text as the log's err field.
  EXPECT_THAT(Disconnects(), ElementsAre("authentication failed: dravin_unauthorized"));

  // After the back-off it comes again; an error without data ends in a blank.
  PassBackoff(500ms);
  auto second = panel.Accept();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->SendChallenge());
  ASSERT_TRUE(second->ReceiveAuth());
  ASSERT_TRUE(second->RefuseAuth(std::nullopt));
  ASSERT_TRUE(WaitForLog("link down, retrying", 2));
  EXPECT_EQ(LastField("link down, retrying", "err"), "authentication failed: ");
}

TEST_F(ServerLinkTest, ADisabledOrRevokedNodeStopsForGood) {
  struct Case {
    const char* Name;
    // True sends a dravin.revoked notification in place of a verdict, false refuses the
    // authentication with dravin_node_disabled. Both must stop the link.
    bool RevokedNotice;
    // Keys agreed, and the verdict sealed.
    bool Sealed;
    const char* Reason;
  };
  for (const Case& c : {Case{"disabled", false, false, "authentication failed: dravin_node_disabled"},
                        Case{"revoked", true, false, "revoked"},
                        Case{"disabled, sealed", false, true, "authentication failed: dravin_node_disabled"},
                        Case{"revoked, sealed", true, true, "revoked"}}) {
    SCOPED_TRACE(c.Name);
    log_.Clear();
    LoopbackPanel panel;
    StartLink(Options(panel, c.Sealed));
    auto connection = panel.Accept();
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->SendChallenge(c.Sealed ? Pinned() : ChallengeScript{}));
    ASSERT_TRUE(connection->ReceiveAuth());
    // The panel has to derive its keys before it can seal the next frame. In the sealed cases the
    // seal matters: the same two messages sent plain to a node that pins keys lead to a retry, as
    // the relayed-challenge test shows.
    if (c.Sealed) {
      ASSERT_TRUE(connection->AgreeKeys());
    }
    if (c.RevokedNotice) {
      ASSERT_TRUE(connection->Notify("dravin.revoked", R"({"reason":"removed"})"));
    } else {
      ASSERT_TRUE(connection->RefuseAuth("dravin_node_disabled", "refused", c.Sealed));
    }
    // The link has to end by itself here, since the test requests no stop. Get() then shows that a
    // revocation is a normal end and not an exception.
    ASSERT_TRUE(LinkEnded());
    EXPECT_NO_THROW(run_.Get());
    EXPECT_TRUE(link_->Revoked());
    EXPECT_EQ(LogCount("link stopped"), 1u);
    EXPECT_EQ(LastField("link stopped", "err"), c.Reason);
    EXPECT_EQ(LogCount("link down, retrying"), 0u);
    // This waits in real time while the link's clock stands still, so it counts together with the
    // ended run and the absence of a retry line above.
    EXPECT_EQ(panel.Accept(50ms), nullptr) << "a revoked link never connects again";
    stop_ = StopSource();
  }
}

TEST_F(ServerLinkTest, RevocationDuringASessionLetsItRunUntilItEnds) {
  LoopbackPanel panel;
  StartLink(Options(panel));
  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->Handshake(NodeSpki()));
  ASSERT_TRUE(WaitForLog("link up"));

  ASSERT_TRUE(connection->Notify("dravin.revoked", R"({"reason":"operator removed the node"})"));
  ASSERT_TRUE(WaitForLog("revoked by the server"));
  // The err field holds the "reason" member of the notification's params.
  EXPECT_EQ(LastField("revoked by the server", "err"), "operator removed the node");
  // The connection goes on: a push is still answered.
  ASSERT_TRUE(connection->PushState(5, "none", 1, "{}"));
  ASSERT_TRUE(connection->ReceiveResponse());
  EXPECT_FALSE(run_.IsDone());

  ASSERT_TRUE(connection->Close());
  ASSERT_TRUE(LinkEnded());
  EXPECT_EQ(LogCount("link stopped"), 1u);
  // The logged reason is how the session ended, not the earlier revocation. The revocation shows
  // in the line being "link stopped" instead of "link down, retrying".
  EXPECT_EQ(LastField("link stopped", "err"), "closed by server");
  EXPECT_EQ(panel.Accept(50ms), nullptr);
}

TEST_F(ServerLinkTest, TheAuthenticationDeadlineRunsOnTheLinksClock) {
  LoopbackPanel panel;
  StartLink(Options(panel));
  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  // Keep-alive and the deadline.
  ASSERT_TRUE(time_.WaitForPendingWaits(2));
  // The deadline is 15 s: after 14 s nothing may have happened, and the one further second must
  // end the attempt. Both waits had to be armed first, or the deadline would count from a later
  // time.
  time_.Advance(14s);
  EXPECT_EQ(LogCount("link down, retrying"), 0u);
  time_.Advance(1s);
  ASSERT_TRUE(WaitForLog("link down, retrying"));
  // The deadline works by canceling the attempt, so the error is the text of a canceled operation.
  // It must not be mistaken for a stop of the whole link, which the check of run_ covers.
  EXPECT_EQ(LastField("link down, retrying", "err"), std::string(OperationCanceledMessage));
  EXPECT_FALSE(run_.IsDone());
}

TEST_F(ServerLinkTest, APanelThatTakesTheConnectionAndSaysNothingEndsTheAttemptAtTheDeadline) {
  struct Case {
    const char* Name;
    bool Tls;
    // A connect that hangs in any of its steps, the name lookup included.
    bool HangingConnector;
  };
  for (const Case& c : {Case{"no upgrade answer", false, false}, Case{"no TLS handshake", true, false},
                        Case{"a connect that never ends", false, true}}) {
    SCOPED_TRACE(c.Name);
    log_.Clear();
    varnel::testing::FaultServer silent(varnel::testing::FaultServer::Mode::Silent);
    // Atomic because the link's coroutine counts up while the test's thread reads.
    std::atomic<int> connects{0};
    DravinLink::WebSocketConnector hanging = [&connects](boost::asio::any_io_executor executor, WebSocketEndpoint,
                                                         StopToken stop)
        -> boost::asio::awaitable<std::unique_ptr<ClientWebSocket>> {
      ++connects;
      boost::asio::steady_timer never(executor, std::chrono::hours(24));
      // The timer runs on real time for a day, so within the test the stop token is what ends this
      // wait. A deadline that did not reach the connector through its token would leave the
      // attempt hanging.
      co_await never.async_wait(StopAware(stop));
      co_return nullptr;
    };
    // The scheme selects TLS: with https the connect hangs in the handshake, with http in the
    // upgrade. The address is the silent server's in each case, though the hanging connector does
    // not use it.
    StartLink(Options(std::string(c.Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(silent.Port()) + "/"),
              {}, c.HangingConnector ? hanging : testing::TrustingTestCa());
    // The hanging connector opens no socket, so the server has nothing to count and the
    // connector's own calls are counted instead.
    const auto attempts = [&] { return c.HangingConnector ? static_cast<std::size_t>(connects) : silent.Accepted(); };
    ASSERT_TRUE(Eventually([&] { return attempts() == 1; }));

    // One wait and not two as in the test before: without an open WebSocket there is no keep-alive
    // yet.
    ASSERT_TRUE(time_.WaitForPendingWaits(1));  // the attempt's deadline
    time_.Advance(14s);
    // The log is written by the link's own work, so the test gives it 20 ms of real time to show
    // that 14 s were not enough.
    EXPECT_FALSE(Eventually([&] { return LogCount("link down, retrying") > 0; }, 20ms));
    time_.Advance(1s);
    ASSERT_TRUE(WaitForLog("link down, retrying"));
    EXPECT_EQ(LastField("link down, retrying", "err"), std::string(OperationCanceledMessage));
    // The WebSocket never opened: the back-off goes on growing.
    EXPECT_EQ(LastField("link down, retrying", "retry_ms"), "500");
    PassBackoff(500ms);
    EXPECT_TRUE(Eventually([&] { return attempts() == 2; }));
    ASSERT_TRUE(time_.WaitForPendingWaits(1));
    time_.Advance(15s);
    ASSERT_TRUE(WaitForLog("link down, retrying", 2));
    // The second failure doubles the base from 1 s to 2 s, half of which is 1000 ms. An opened
    // socket would have brought it back to 500.
    EXPECT_EQ(LastField("link down, retrying", "retry_ms"), "1000");
    StopLink();
    stop_ = StopSource();
  }
}

TEST_F(ServerLinkTest, TextsThePanelChoosesAreCutInItsLogLines) {
  // 4 MiB: one ASCII byte, then two-byte characters, so that byte 256
  // falls inside one.
  std::string huge = "x";
  // 2,097,152 characters of two bytes each after the "x" make 4,194,305 bytes.
  for (int i = 0; i < 2 * 1024 * 1024; ++i) huge += "\xC3\xA9";
  // The "x" is byte 0 and the pairs fill bytes 1-2, 3-4 and so on up to 255-256. A cut after 256
  // bytes would leave half of the last pair, so the text ends after 255: one byte and 127 whole
  // pairs.
  const std::string cut = huge.substr(0, 255);
  // The same text as a JSON string literal with its quotes, for the one case that puts its params
  // together by hand.
  const std::string quoted = bj::serialize(bj::value(bj::string(huge)));
  struct Case {
    const char* Name;
    // Plays the panel's part up to the message with the long text, and returns false as soon as a
    // step fails.
    std::function<bool(PanelConnection&)> Panel;
    const char* Message;
    std::string Err;
  };
  const std::vector<Case> cases = {
      {"the code of a refusal",
       [&](PanelConnection& c) { return c.SendChallenge() && c.ReceiveAuth().has_value() && c.RefuseAuth(huge); },
       "link down, retrying", "authentication failed: " + cut},
      {"the code of the hello's error",
       [&](PanelConnection& c) {
         // The hello is sent after an accepted authentication, so this case has to go through it
         // before it can refuse the hello by its id.
         if (!c.SendChallenge() || !c.ReceiveAuth() || !c.AcceptAuth()) return false;
         const auto hello = c.ReceiveMethod("dravin.hello");
         return hello && c.RespondError(hello->at("id").as_int64(), huge, "no");
       },
       "link down, retrying", "hello failed: " + cut},
      {"the reason of a revocation",
       [&](PanelConnection& c) {
         return c.Handshake(NodeSpki()) && c.Notify("dravin.revoked", "{\"reason\":" + quoted + "}");
       },
       "revoked by the server", cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    log_.Clear();
    LoopbackPanel panel;
    StartLink(Options(panel));
    auto connection = panel.Accept();
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(c.Panel(*connection));
    ASSERT_TRUE(WaitForLog(c.Message));
    // The limit applies to the panel's text alone: the link's own prefix stands in front of it in
    // full and does not use up any of the 255 bytes.
    EXPECT_EQ(LastField(c.Message, "err"), c.Err);
    StopLink();
    stop_ = StopSource();
  }
}

TEST_F(ServerLinkTest, ReconnectsBackOffAndOpeningTheSocketResetsTheDelays) {
  LoopbackPanel panel;
  // Stopped before the link starts, so that the first connect is refused too and the count of
  // failures begins at one.
  panel.Stop();
  StartLink(Options(panel));
  // Refused connects: the delays grow (half of 1, 2, 4, 8, 16, 20, 20 s).
  const std::vector<std::string> expected = {"500", "1000", "2000", "4000", "8000", "10000", "10000"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(WaitForLog("link down, retrying", i + 1));
    EXPECT_EQ(LastField("link down, retrying", "retry_ms"), expected[i]) << "attempt " << i + 1;
    EXPECT_THAT(*LastField("link down, retrying", "err"), HasSubstr("/api/agent/v1/rpc"));
    // The error names the path of the address but leaves its query out.
    EXPECT_THAT(*LastField("link down, retrying", "err"), ::testing::Not(HasSubstr("site=lab")));
    // The last delay is not passed here. The link is left waiting in it, so that the panel is
    // listening again when the eighth attempt is made.
    if (i + 1 < expected.size()) PassBackoff(std::chrono::milliseconds(std::stoi(expected[i])));
  }

  // The panel is back; it closes right after the authentication is
  // answered. The socket had opened, so the next delay is the first again.
  panel.Start();
  PassBackoff(10s);
  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->SendChallenge());
  ASSERT_TRUE(connection->ReceiveAuth());
  ASSERT_TRUE(connection->Close());
  ASSERT_TRUE(WaitForLog("link down, retrying", expected.size() + 1));
  EXPECT_EQ(LastField("link down, retrying", "err"), "connection closed during authentication");
  // The opened WebSocket alone reset the delays; the authentication never got a verdict. Without
  // the reset this would be 10000 again.
  EXPECT_EQ(LastField("link down, retrying", "retry_ms"), "500");
  // One callback for each failed attempt: seven refused connects and the closed connection make
  // eight.
  EXPECT_EQ(Disconnects().size(), expected.size() + 1);
}

TEST_F(ServerLinkTest, TheJitteredDelayLiesBetweenHalfAndTheWholeBase) {
  LoopbackPanel panel;
  panel.Stop();
  auto options = Options(panel);
  // Replaces the fixture's fixed back-off by the default one, whose random part the test cannot
  // foresee; hence a range and no exact value.
  options.Backoff = Backoff();
  StartLink(options);
  ASSERT_TRUE(WaitForLog("link down, retrying"));
  const int delay = std::stoi(*LastField("link down, retrying", "retry_ms"));
  // With the first base of 1000 ms the delay is at least 500 and stays below 1000; the upper end
  // itself is excluded.
  EXPECT_GE(delay, 500);
  EXPECT_LT(delay, 1000);
}

TEST_F(ServerLinkTest, AHelloWithoutAnswerTimesOutAndIsRetried) {
  LoopbackPanel panel;
  StartLink(Options(panel));
  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->SendChallenge());
  ASSERT_TRUE(connection->ReceiveAuth());
  ASSERT_TRUE(connection->AcceptAuth());
  ASSERT_TRUE(connection->ReceiveMethod("dravin.hello"));
  // The request's time-out starts once its send has completed, which the
  // panel's receipt does not tell; it runs 15 s from then.
  ASSERT_TRUE(time_.WaitForPendingWaits(2));
  time_.Advance(14s);
  EXPECT_FALSE(Eventually([&] { return LogCount("link down, retrying") > 0; }, 20ms));
  // Should the time-out have been armed only after the 14 s had passed, it would expire at 29 s on
  // this clock. Up to 20 single steps reach 34 s and so cover that case, while the loop stops at
  // the first retry line.
  for (int second = 0; second < 20 && LogCount("link down, retrying") == 0; ++second) {
    time_.Advance(1s);
    // The result is not used: the loop's condition looks at the log again. The call gives the link
    // real time to react before the next second is added.
    Eventually([&] { return LogCount("link down, retrying") > 0; }, 100ms);
  }
  ASSERT_TRUE(WaitForLog("link down, retrying"));
  EXPECT_EQ(LastField("link down, retrying", "err"), "hello failed: dravin_timeout");
  EXPECT_EQ(LogCount("link up"), 0u);
}

TEST_F(ServerLinkTest, APanelThatClosesDuringTheHelloFailsItAtOnce) {
  LoopbackPanel panel;
  StartLink(Options(panel));
  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->SendChallenge());
  ASSERT_TRUE(connection->ReceiveAuth());
  ASSERT_TRUE(connection->AcceptAuth());
  ASSERT_TRUE(connection->ReceiveMethod("dravin.hello"));
  ASSERT_TRUE(connection->Close());
  // No time passes: the ended session answers the hello itself.
  ASSERT_TRUE(WaitForLog("link down, retrying"));
  // The same code as for a real time-out: a session that ends fails its open requests with
  // dravin_timeout, so this text alone does not tell the two apart.
  EXPECT_EQ(LastField("link down, retrying", "err"), "hello failed: dravin_timeout");
  // The socket had opened, so the delay is the first one.
  EXPECT_EQ(LastField("link down, retrying", "retry_ms"), "500");
}

TEST_F(ServerLinkTest, StoppingTheLinkAbortsTheSocketWithoutACloseFrame) {
  LoopbackPanel panel;
  StartLink(Options(panel));
  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->Handshake(NodeSpki()));
  ASSERT_TRUE(WaitForLog("link up"));
  StopLink();
  EXPECT_NO_THROW(run_.Get());
  // Stopping drops the connection: the panel sees it end, but no WebSocket close frame comes
  // before that.
  EXPECT_FALSE(connection->Socket().WaitForClientClose());
  EXPECT_TRUE(connection->Socket().WaitForEnd());
  EXPECT_EQ(LogCount("link down, retrying"), 0u);
  // A stop during a session is reported to the disconnect callback once, though it leaves no retry
  // line.
  EXPECT_EQ(Disconnects().size(), 1u);
}

// --- while up ----------------------------------------------------------------

struct Agents {
  std::vector<std::string> Names;
  static constexpr auto JsonMembers = std::make_tuple(json::Member("names", &Agents::Names));
};

TEST_F(ServerLinkTest, StateDocumentsGoToTheHandlerOfTheirType) {
  // Guards `applied`, which the handler fills on the link's side while the test reads it at the
  // end.
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, std::vector<std::string>>> applied;
  auto handler = std::make_shared<StateHandler<Agents>>(
      "probe_agents", JsonTypeInfo<Agents>{},
      [&](std::int64_t version, Agents agents, StopToken) -> boost::asio::awaitable<StateSyncResult> {
        {
          std::lock_guard lock(mutex);
          applied.emplace_back(version, agents.Names);
        }
        StateSyncResult result;
        result.AppliedVersion = version;
        // Rejecting an item does not fail the push: the answer to push 11 carries the applied
        // version and the rejected item side by side.
        result.Rejected.push_back(RejectedItem{"a2", "no address"});
        co_return result;
      });
  LoopbackPanel panel;
  StartLink(Options(panel), {handler});
  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->Handshake(NodeSpki()));
  ASSERT_TRUE(WaitForLog("link up"));

  struct Push {
    std::int64_t Id;
    const char* Type;
    // nullopt leaves the document out of the push, while "null" sends a JSON null. Both are
    // answered with version 0 and an empty list.
    std::optional<std::string> Doc;
    const char* Answer;
  };
  // The type is matched with its case, so "Probe_Agents" is unknown. A document that does not fit
  // the handler's type gives a general internal error that tells the panel nothing of the cause.
  for (const Push& push : {
           Push{11, "probe_agents", R"({"names":["a1","a2"]})",
                R"({"applied_version":7,"rejected":[{"id":"a2","reason":"no address"}]})"},
           Push{12, "probe_agents", "null", R"({"applied_version":0,"rejected":[]})"},
           Push{13, "probe_agents", std::nullopt, R"({"applied_version":0,"rejected":[]})"},
           Push{14, "Probe_Agents", "{}",
                R"({"code":-32601,"message":"unknown state type Probe_Agents","data":{"code":"dravin_unsupported"}})"},
           Push{15, "probe_agents", R"({"names":5})",
                R"({"code":-32603,"message":"internal error","data":{"code":"dravin_internal"}})"},
       }) {
    // Every push names version 7, so the 0 in the answers to 12 and 13 shows that the version was
    // not simply echoed.
    ASSERT_TRUE(connection->PushState(push.Id, push.Type, 7, push.Doc));
    const auto answer = connection->ReceiveResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("id").as_int64(), push.Id);
    const auto& body = answer->contains("result") ? answer->at("result") : answer->at("error");
    EXPECT_EQ(bj::serialize(body), push.Answer) << push.Id;
  }
  std::lock_guard lock(mutex);
  // Of the five pushes just number 11 reached the handler; the missing documents, the unknown type
  // and the unreadable document were all answered without calling it.
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].first, 7);
  EXPECT_THAT(applied[0].second, ElementsAre("a1", "a2"));
}

TEST_F(ServerLinkTest, ARelayedChallengeAnsweredInPlainTextNeitherBringsTheLinkUpNorSteersOrRevokesTheNode) {
  // Someone on the path relays the panel's genuine challenge, signed by a
  // pinned server key, but holds none of the keys agreed with it: every
  // frame it writes is plain.
  std::atomic<int> applied{0};
  auto handler = std::make_shared<StateHandler<Agents>>(
      "probe_agents", JsonTypeInfo<Agents>{}, [&](std::int64_t, Agents, StopToken) -> boost::asio::awaitable<StateSyncResult> {
        ++applied;
        co_return StateSyncResult{};
      });
  const std::string refused = "a frame on the secure link failed to authenticate";
  struct Case {
    const char* Name;
    // Accepts the authentication (plain) before the step.
    bool Accept;
    // The forged frame. The first case takes the hello as a raw frame, because without the agreed
    // keys the panel's side cannot open it.
    std::function<bool(PanelConnection&)> Step;
    // After the verdict any plain frame is refused unread. A plain frame as the verdict is read,
    // so its own reason is logged, but it still must not end the link.
    std::string Reason;
  };
  const std::vector<Case> cases = {
      {"the hello answered", true,
       [](PanelConnection& c) { return c.ReceiveFrame() && c.Respond(1, R"({"server_time_ms":0})"); }, refused},
      {"an agent list pushed", true,
       [](PanelConnection& c) { return c.PushState(9, "probe_agents", 3, R"({"names":["elsewhere"]})"); }, refused},
      {"a revocation during the hello", true,
       [](PanelConnection& c) { return c.Notify("dravin.revoked", R"({"reason":"forged"})"); }, refused},
      {"a revocation as the verdict", false,
       [](PanelConnection& c) { return c.Notify("dravin.revoked", R"({"reason":"forged"})"); }, "revoked"},
      {"a disabled node as the verdict", false,
       [](PanelConnection& c) { return c.RefuseAuth("dravin_node_disabled"); },
       "authentication failed: dravin_node_disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    log_.Clear();
    LoopbackPanel panel;
    StartLink(Options(panel, true), {handler});
    auto connection = panel.Accept();
    ASSERT_NE(connection, nullptr);
    // Set before the challenge, so that nothing this connection writes afterwards is sealed.
    connection->AnswerOnlyInPlainText();
    ASSERT_TRUE(connection->SendChallenge(Pinned()));
    ASSERT_TRUE(connection->ReceiveAuth());
    if (c.Accept) {
      ASSERT_TRUE(connection->AcceptAuth());
    }
    ASSERT_TRUE(c.Step(*connection));

    ASSERT_TRUE(WaitForLog("link down, retrying"));
    EXPECT_EQ(LastField("link down, retrying", "err"), c.Reason);
    EXPECT_EQ(LogCount("link up"), 0u);
    EXPECT_EQ(Connects(), 0);
    EXPECT_EQ(applied.load(), 0);
    // With pinned keys, a plain "revoked" or "disabled" costs the node one attempt. The sealed
    // cases of the stop-for-good test show the same messages ending the link.
    EXPECT_FALSE(link_->Revoked());
    EXPECT_EQ(LogCount("revoked by the server"), 0u);
    EXPECT_EQ(LogCount("link stopped"), 0u);
    // And the node tries again.
    PassBackoff(500ms);
    EXPECT_NE(panel.Accept(), nullptr);
    StopLink();
    stop_ = StopSource();
  }
}

TEST_F(ServerLinkTest, HeartbeatsStartOneIntervalAfterTheLinkCameUp) {
  LoopbackPanel panel;
  auto options = Options(panel);
  std::atomic<int> beats{0};
  // Called anew for each heartbeat, so the counter shows both how many were built and which one
  // arrived.
  options.HeartbeatExtra = [&beats] {
    return std::optional<bj::value>(bj::object{{"beat", ++beats}});
  };
  StartLink(options);
  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->Handshake(NodeSpki()));
  ASSERT_TRUE(WaitForLog("link up"));
  ASSERT_TRUE(time_.WaitForPendingWaits(2));  // keep-alive and the heartbeat

  // Frames come in order: a heartbeat sent at once would arrive before the
  // answer to this push.
  ASSERT_TRUE(connection->PushState(3, "none", 1, "{}"));
  const auto first = connection->ReceiveMessage();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->contains("method"));
  EXPECT_EQ(beats.load(), 0);

  for (int beat = 1; beat <= 2; ++beat) {
    // The interval is 10 s, and the first beat also comes one whole interval after the link is up.
    time_.Advance(10s);
    const auto heartbeat = connection->ReceiveMethod("dravin.heartbeat");
    ASSERT_TRUE(heartbeat);
    // Without an id it is a notification, so the panel owes no answer and the test sends none.
    EXPECT_FALSE(heartbeat->contains("id"));
    EXPECT_EQ(bj::serialize(heartbeat->at("params")), "{\"extra\":{\"beat\":" + std::to_string(beat) + "}}");
    // The next heartbeat must be waiting again before the loop moves the clock, or its 10 s would
    // start too late and the second round would find none.
    ASSERT_TRUE(time_.WaitForPendingWaits(2));
  }
}

// Ids that differ in their last byte and are easy to read in text form: IdOf(3) is
// "01000000-0000-0000-0000-000000000003".
Outbox::Id IdOf(std::uint8_t n) {
  Outbox::Id id{};
  id[0] = 0x01;
  id[15] = n;
  return id;
}

TEST_F(ServerLinkTest, TheOutboxPumpKeepsItsWindowAndAcknowledgementsFreeIt) {
  LoopbackPanel panel;
  auto options = Options(panel);
  // A frame counts with its 100 bytes of payload and 17 more, so two fill the 234 bytes exactly
  // and a third has to wait.
  options.OutboxWindowBytes = 2 * 117;  // two frames of 100-byte payloads
  StartLink(options);
  const std::vector<std::uint8_t> payload(100, 0x5A);
  // Queued before there is a connection: the outbox keeps the entries, and the pump sends them in
  // this order once the link is up.
  for (std::uint8_t i = 1; i <= 5; ++i) outbox_->Enqueue(17, IdOf(i), payload);

  auto connection = panel.Accept();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->Handshake(NodeSpki()));
  ASSERT_TRUE(connection->CollectOutboxFrames(2));
  auto frames = connection->TakeOutboxFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Channel, 17);
  EXPECT_EQ(frames[0].Id, "01000000-0000-0000-0000-000000000001");
  EXPECT_EQ(frames[0].Payload, payload);
  EXPECT_EQ(frames[1].Id, "01000000-0000-0000-0000-000000000002");
  EXPECT_EQ(outbox_->InFlightBytes(), 234);

  // A malformed id among good ones: the good ones are acknowledged.
  ASSERT_TRUE(connection->Ack({"garbage", frames[0].Id}, {frames[1].Id}));
  ASSERT_TRUE(connection->CollectOutboxFrames(2));
  frames = connection->TakeOutboxFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Id, "01000000-0000-0000-0000-000000000003");
  EXPECT_EQ(frames[1].Id, "01000000-0000-0000-0000-000000000004");
  EXPECT_FALSE(outbox_->Contains(IdOf(1)));
  EXPECT_FALSE(outbox_->Contains(IdOf(2)));
  // Five entries less the two acknowledged. Frames 3 and 4 have been sent but stay in the outbox
  // until they are acknowledged, next to 5, which is still waiting for room.
  EXPECT_EQ(outbox_->Count(), 3u);
}

// --- failures that must not end the link ----------------------------------------

TEST_F(ServerLinkTest, UnexpectedFailuresEndOnlyTheAttempt) {
  // A key that verifies but is no P-256 key: the cipher cannot be made.
  const std::vector<std::uint8_t> notAKey = {1, 2, 3, 4};
  const std::string notAKeyText = Base64::Encode(notAKey);
  struct Case {
    const char* Name;
    bool Pinned;
    bool ThrowingMeta;
    std::function<void(ChallengeScript&, const std::string& nonce)> Script;
  };
  const std::vector<Case> cases = {
      {"expiry as a string", false, false,
       [](ChallengeScript& s, const std::string&) { s.ParamsJson = R"({"nonce":"n","expires_at_ms":"soon"})"; }},
      {"a proven key that is no P-256 key", true, false,
       [&](ChallengeScript& s, const std::string& nonce) {
         // The text a server signs: the fixed prefix, the nonce and the ephemeral key as sent. It
         // is signed with the pinned key, so the proof holds and the failure comes later, when the
         // cipher is to be made from four bytes.
         const std::string text = "dravin-1|server|" + nonce + "|" + notAKeyText;
         s.ServerEphemeralText = notAKeyText;
         s.ServerSignatureText = Base64::Encode(EcdsaSignature::SignP1363(
             serverKey_.Key(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
       }},
      {"a hello provider that throws", false, true, [](ChallengeScript&, const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    log_.Clear();
    LoopbackPanel panel;
    auto options = Options(panel, c.Pinned);
    // The provider runs when the hello is built, so its exception comes up after the
    // authentication has been accepted.
    if (c.ThrowingMeta) options.HelloMeta = []() -> std::optional<bj::value> { throw std::runtime_error("meta broke"); };
    StartLink(options);
    auto connection = panel.Accept();
    ASSERT_NE(connection, nullptr);
    ChallengeScript script;
    // The nonce is fixed before the script runs, because the second case signs over it and the
    // signature must match the nonce the panel sends.
    script.Nonce = "nonce-77";
    c.Script(script, script.Nonce);
    ASSERT_TRUE(connection->SendChallenge(script));
    // The other two cases fail on the challenge itself and send no authentication, so waiting for
    // one would fail the test.
    if (c.ThrowingMeta) {
      ASSERT_TRUE(connection->ReceiveAuth());
      ASSERT_TRUE(connection->AcceptAuth());
    }
    ASSERT_TRUE(WaitForLog("link down, retrying"));
    // The exception must stay within the attempt: the run goes on, and the next connect below
    // follows the usual first delay.
    EXPECT_FALSE(run_.IsDone());
    // And the link does come again.
    PassBackoff(500ms);
    EXPECT_NE(panel.Accept(), nullptr);
    StopLink();
    stop_ = StopSource();
  }
}

TEST_F(ServerLinkTest, TwoHandlersOfOneTypeAreRefused) {
  LoopbackPanel panel;
  // Each call makes a new object, so the two handlers have nothing but the type name in common,
  // and that is what the link refuses.
  auto make = [] {
    return std::make_shared<StateHandler<Agents>>(
        "probe_agents", JsonTypeInfo<Agents>{},
        [](std::int64_t, Agents, StopToken) -> boost::asio::awaitable<StateSyncResult> { co_return StateSyncResult{}; });
  };
  auto router = std::make_shared<DravinLink::Router>(RpcSide::Node, DravinMethods::Table(), "probe");
  // The constructor itself throws, before anything runs, so no connection to the panel is needed.
  EXPECT_THROW(DravinLink(Options(panel), router, {make(), make()}, outbox_, time_, log_), ArgumentException);
}

}  // namespace
}  // namespace dravin
