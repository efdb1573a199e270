// The dialer's handshake steps against the loopback agent's own logic,
// without sockets; and the connector's small pure pieces.

#include "dravin/link/peer_handshake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "dravin/core/base64.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/identity/signing_texts.hpp"
#include "dravin/link/peer_connector.hpp"
#include "support/loopback_agent.hpp"

namespace dravin {
namespace {

using testing::AgentHandshakeLogic;
using testing::AgentWire;
using testing::TestPki;
using Bytes = std::vector<std::uint8_t>;

RpcFrame Text(std::string_view json) { return RpcFrame::Text(json); }

// The search resumes behind the inserted text, so a replacement may contain what it replaces:
// turning "method" into "id":42,"method" ends after one pass over the string. `from` must not be
// empty, because an empty pattern is found at every position and the loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class PeerHandshakeTest : public ::testing::Test {
 protected:
  // Callers also use the agent's state after this call: the signing test drops the returned text
  // and reads NonceText and EcdhPubText instead.
  std::string Challenge() { return agent_.MakeChallenge(); }

  // Declared first because the two members below are built from it. The agent gets the public half
  // of the same identity that signs in handshake_, which is what lets CheckAuth report a valid
  // signature.
  const NodeIdentity probe_ = NodeIdentity::Create();
  AgentHandshakeLogic agent_{TestPki::Shared().SelfSignedLeaf, Bytes(probe_.Spki().begin(), probe_.Spki().end())};
  PeerHandshake handshake_{probe_, "prb-7", "0.3.2"};
};

TEST_F(PeerHandshakeTest, BothSidesAgreeAndTheAgentAcceptsTheProof) {
  const RpcFrame request = handshake_.OnChallenge(Text(Challenge()));
  ASSERT_EQ(request.Kind(), FrameKind::Text);

  // CheckAuth is the agent's half: it parses the request, checks the proof and derives its own
  // credentials, so the test compares two separate derivations.
  const auto checked = agent_.CheckAuth(request.AsText());
  ASSERT_TRUE(checked.Request);
  EXPECT_EQ(checked.Request->Id, 1);
  EXPECT_EQ(checked.Request->Method, "dravin.peer.auth");
  EXPECT_EQ(checked.Request->PeerId, "prb-7");
  EXPECT_EQ(checked.Request->Version, "0.3.2");
  EXPECT_TRUE(checked.SignatureValid);
  ASSERT_TRUE(checked.Credentials);

  // The answer carries the session id but not the key. Equal keys below therefore mean that both
  // sides derived the same secret, not that one was copied over.
  const SessionCredentials ours = handshake_.OnAnswer(
      Text(AgentHandshakeLogic::ResultJson(1, AgentWire::SessionIdHex(checked.Credentials->SessionId()))));
  EXPECT_TRUE(std::ranges::equal(ours.SessionId(), checked.Credentials->SessionId()));
  EXPECT_TRUE(std::ranges::equal(ours.Key(), checked.Credentials->Key()));
}

TEST_F(PeerHandshakeTest, TheRequestWritesEveryMemberInOrder) {
  const RpcFrame request = handshake_.OnChallenge(Text(Challenge()));
  const auto value = boost::json::parse(request.AsText());
  const auto& message = value.as_object();
  // Boost.JSON objects iterate in insertion order, so the collected names show the order in which
  // the request wrote them.
  std::vector<std::string> keys;
  for (const auto& member : message) keys.emplace_back(member.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("jsonrpc", "id", "method", "params"));
  std::vector<std::string> params;
  for (const auto& member : message.at("params").as_object()) params.emplace_back(member.key());
  EXPECT_THAT(params, ::testing::ElementsAre("peer_id", "ecdh_pub", "signature", "version"));
  // Our ephemeral key is a P-256 key in standard, padded base64.
  const auto ecdhPub = std::string(message.at("params").at("ecdh_pub").as_string());
  // '-' and '_' belong to the URL form of base64, and a length divisible by four means the padding
  // was kept.
  EXPECT_EQ(ecdhPub.find_first_of("-_\n"), std::string::npos);
  EXPECT_EQ(ecdhPub.size() % 4, 0u);
  ASSERT_TRUE(Base64::Decode(ecdhPub));
}

TEST_F(PeerHandshakeTest, SignsTheChallengeTextsAsReceivedAndDerivesFromTheirBytes) {
  // Line breaks inside base64 change the text but not the bytes: the proof
  // must cover the text the agent sent, the session the bytes.
  Challenge();
  const std::string nonce = agent_.NonceText();
  const std::string key = agent_.EcdhPubText();
  // The breaks fall after 8 and 20 characters, both multiples of four, so they sit between base64
  // groups and the decoded bytes stay the same.
  const std::string brokenNonce = nonce.substr(0, 8) + "\r\n" + nonce.substr(8);
  const std::string brokenKey = key.substr(0, 20) + "\n" + key.substr(20);
  // Serializing escapes the breaks, which keeps the message valid JSON; the reader gets them back
  // as real characters.
  const boost::json::object params{{"nonce", brokenNonce}, {"ecdh_pub", brokenKey}};
  const std::string sent =
      boost::json::serialize(boost::json::object{{"method", "dravin.peer.challenge"}, {"params", params}});

  const RpcFrame request = handshake_.OnChallenge(Text(sent));
  const auto checked = agent_.CheckAuth(request.AsText());
  ASSERT_TRUE(checked.Request && checked.Credentials);
  // The signature is verified here by hand, over the broken texts. The agent's own SignatureValid
  // is of no use in this test, since the agent holds the texts without the breaks.
  const auto signature = Base64::Decode(checked.Request->Signature);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(NodeIdentity::Verify(probe_.Spki(), SigningTexts::PurposePeer,
                                   {"prb-7", brokenNonce, checked.Request->EcdhPub, brokenKey}, *signature));
  // The agent, holding the clean texts, derives the same session anyway.
  EXPECT_NO_THROW(handshake_.OnAnswer(
      Text(AgentHandshakeLogic::ResultJson(1, AgentWire::SessionIdHex(checked.Credentials->SessionId())))));
}

struct NoChallengeCase {
  const char* Name;
  // An empty optional stands for a link that ended before a frame came.
  std::optional<RpcFrame> Frame;
};

// Each frame differs from a real challenge in one respect; the binary one even holds the bytes of
// a valid challenge, so its kind alone must get it refused. The method name is matched with its
// case, and absent and null params count the same.
TEST_F(PeerHandshakeTest, AnythingButAChallengeIsNone) {
  const std::string challenge = Challenge();
  const NoChallengeCase cases[] = {
      {"link ended", std::nullopt},
      {"binary frame", RpcFrame::Binary(Bytes(challenge.begin(), challenge.end()))},
      {"method in other case", Text(ReplaceAll(challenge, "dravin.peer.challenge", "dravin.peer.Challenge"))},
      {"another method", Text(ReplaceAll(challenge, "dravin.peer.challenge", "dravin.challenge"))},
      {"no params", Text(R"({"jsonrpc":"2.0","method":"dravin.peer.challenge"})")},
      {"null params", Text(R"({"jsonrpc":"2.0","method":"dravin.peer.challenge","params":null})")},
      {"a response", Text(R"({"jsonrpc":"2.0","id":1,"result":{}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new handshake per case keeps one refused frame from influencing the next.
    PeerHandshake handshake(probe_, "prb-7", "0.3.2");
    try {
      handshake.OnChallenge(c.Frame);
      // Reached when OnChallenge returns normally. ADD_FAILURE does not leave the loop, so the
      // remaining cases still run; an exception of another type would escape the catch and fail
      // the test.
      ADD_FAILURE() << "accepted as a challenge";
    } catch (const InvalidOperationException& e) {
      EXPECT_EQ(e.what(), PeerHandshake::NoChallengeMessage);
    }
  }
}

TEST_F(PeerHandshakeTest, AChallengeWithAnIdIsStillAChallenge) {
  // The id makes the message look like a request instead of a notification. The method still
  // decides.
  const std::string challenge = ReplaceAll(Challenge(), "\"method\"", "\"id\":42,\"method\"");
  EXPECT_NO_THROW(handshake_.OnChallenge(Text(challenge)));
}

// A message that claims to be a challenge but can't be read keeps the exception type of the step
// that failed, unlike the InvalidOperationException for a frame that is no challenge.
TEST_F(PeerHandshakeTest, UnreadableChallengesFailWithTheReadersErrors) {
  PeerHandshake malformed(probe_, "prb-7", "0.3.2");
  EXPECT_THROW(malformed.OnChallenge(Text("{\"method\":")), JsonException);
  PeerHandshake wrongType(probe_, "prb-7", "0.3.2");
  EXPECT_THROW(wrongType.OnChallenge(Text(R"({"method":"dravin.peer.challenge","params":{"nonce":5}})")),
               JsonException);
  // '*' is outside the base64 alphabet, while the key text decodes, so the nonce is what fails.
  PeerHandshake notBase64(probe_, "prb-7", "0.3.2");
  EXPECT_THROW(
      notBase64.OnChallenge(Text(R"({"method":"dravin.peer.challenge","params":{"nonce":"a*b","ecdh_pub":"AAAA"}})")),
      FormatException);
  // "AAAA" is valid base64 for three zero bytes. Decoding passes, and the failure comes from using
  // them as a public key.
  PeerHandshake notAKey(probe_, "prb-7", "0.3.2");
  EXPECT_THROW(
      notAKey.OnChallenge(Text(R"({"method":"dravin.peer.challenge","params":{"nonce":"AAAA","ecdh_pub":"AAAA"}})")),
      CryptographicException);
}

struct AnswerCase {
  const char* Name;
  // Made from the right session id text; none for a link that ended.
  std::function<std::optional<RpcFrame>(const std::string& rightId)> Answer;
  // The whole exception text, compared for equality and not as a prefix.
  std::string Expected;
};

TEST_F(PeerHandshakeTest, AnswersThatFailTheConnect) {
  // A refusal reports the prefix plus the string code from the error's data, as in the
  // "dravin_forbidden" case. The numeric code and the message "no" do not appear; without a string
  // code the prefix stands alone.
  const std::string failed(PeerHandshake::AuthFailedPrefix);
  const std::string mismatch(PeerHandshake::SessionMismatchMessage);
  const std::string noResult(PeerHandshake::NoResultMessage);
  auto result = [](std::string id) { return Text(AgentHandshakeLogic::ResultJson(1, id)); };
  const AnswerCase cases[] = {
      {"link ended", [](const std::string&) { return std::optional<RpcFrame>(); }, failed},
      {"binary frame", [&](const std::string& id) { return std::optional(RpcFrame::Binary(Bytes(id.begin(), id.end()))); },
       failed},
      {"error with a code",
       [](const std::string&) { return Text(AgentHandshakeLogic::ErrorJson(1, "dravin_forbidden", "no")); },
       failed + "dravin_forbidden"},
      {"error without data", [](const std::string&) { return Text(AgentHandshakeLogic::ErrorJson(1, std::nullopt, "no")); },
       failed},
      {"error whose data has no code",
       [](const std::string&) { return Text(R"({"id":1,"error":{"code":-32000,"message":"no","data":{}}})"); }, failed},
      {"error whose data code is null",
       [](const std::string&) { return Text(R"({"id":1,"error":{"code":-32000,"message":"no","data":{"code":null}}})"); },
       failed},
      {"no result", [](const std::string&) { return Text(R"({"jsonrpc":"2.0","id":1})"); }, noResult},
      {"null result", [](const std::string&) { return Text(R"({"jsonrpc":"2.0","id":1,"result":null})"); }, noResult},
      {"upper case", [&](const std::string& id) {
         std::string upper = id;
         // std::toupper is undefined for negative values other than EOF, hence the cast to
         // unsigned char first.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return result(upper);
       }, mismatch},
      {"one digit short", [&](const std::string& id) { return result(id.substr(0, 15)); }, mismatch},
      {"one digit more", [&](const std::string& id) { return result(id + "0"); }, mismatch},
      {"no session id", [](const std::string&) { return Text(R"({"id":1,"result":{}})"); }, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Upper case only differs from the right id when a digit is a letter.
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The right id depends on the exchange, so each attempt runs a new handshake up to the
      // agent's check before the answer can be made.
      PeerHandshake handshake(probe_, "prb-7", "0.3.2");
      const auto checked = agent_.CheckAuth(handshake.OnChallenge(Text(Challenge())).AsText());
      ASSERT_TRUE(checked.Credentials);
      const std::string rightId = AgentWire::SessionIdHex(checked.Credentials->SessionId());
      if (rightId.find_first_of("abcdef") == std::string::npos) continue;
      try {
        handshake.OnAnswer(c.Answer(rightId));
        ADD_FAILURE() << "the answer was accepted";
      } catch (const InvalidOperationException& e) {
        EXPECT_EQ(e.what(), c.Expected);
      }
      // One answered attempt is enough for a case; the loop repeats only through the `continue`
      // above.
      break;
    }
  }
}

// The request went out with id 1 and the answer says 99. The session id is what ties the answer to
// the handshake.
TEST_F(PeerHandshakeTest, TheAnswersIdIsNotCompared) {
  const auto checked = agent_.CheckAuth(handshake_.OnChallenge(Text(Challenge())).AsText());
  ASSERT_TRUE(checked.Credentials);
  EXPECT_NO_THROW(handshake_.OnAnswer(
      Text(AgentHandshakeLogic::ResultJson(99, AgentWire::SessionIdHex(checked.Credentials->SessionId())))));
}

TEST_F(PeerHandshakeTest, TheAgentAdmitsAKnockOnlyOnceAndOnlyInItsStep) {
  // The probe derives the knock key from its own identity and the public key of the agent's
  // certificate; the agent must reach the same bytes by itself.
  const SecretBytes knockKey = probe_.DeriveKnockKey(TestPki::Shared().SelfSignedLeaf.SpkiDer);
  EXPECT_TRUE(std::ranges::equal(knockKey.View(), agent_.KnockKey()));
  constexpr std::int64_t start = 1'767'225'600'000;  // a step boundary
  // Made 10 ms into the step, yet good for the whole 30,000 ms step: refused at start - 1 and
  // start + 30,000, admitted at start + 29,999.
  const auto token = NodeIdentity::CreateKnockToken(knockKey.View(), start + 10);
  // The two refusals come before the admission on purpose: they show that a knock refused for its
  // time is not used up.
  EXPECT_FALSE(agent_.KnockIsFresh(token, start + 30'000));
  EXPECT_FALSE(agent_.KnockIsFresh(token, start - 1));
  EXPECT_TRUE(agent_.KnockIsFresh(token, start + 29'999));
  EXPECT_FALSE(agent_.KnockIsFresh(token, start + 29'999)) << "a replay was admitted";
  auto forged = NodeIdentity::CreateKnockToken(knockKey.View(), start);
  // One flipped bit must be enough. The time given is inside the token's step, so it can't be the
  // cause of the refusal.
  forged[0] ^= 1;
  EXPECT_FALSE(agent_.KnockIsFresh(forged, start));
}

// --- the connector's pure pieces ------------------------------------------------

TEST(PeerConnectorKeepAlive, StopsAtTheFirstSettingThePlatformRefuses) {
  using Call = std::pair<KeepAliveSetting, int>;
  // The order is part of the expectation, since the calls are compared as a sequence.
  const std::vector<Call> all = {{KeepAliveSetting::Enable, 1},
                                 {KeepAliveSetting::IdleTime, 15},
                                 {KeepAliveSetting::Interval, 5},
                                 {KeepAliveSetting::ProbeCount, 3}};
  // The last round, failAt 4, lets all four calls succeed, because their indexes run from 0 to 3.
  for (std::size_t failAt = 0; failAt <= all.size(); ++failAt) {
    SCOPED_TRACE(failAt);
    std::vector<Call> calls;
    const std::size_t applied = PeerConnector::ApplyKeepAlive([&](KeepAliveSetting setting, int value) {
      calls.emplace_back(setting, value);
      // The call is already recorded, so size() - 1 is its own index.
      return calls.size() - 1 == failAt ? make_error_code(boost::system::errc::operation_not_supported)
                                        : boost::system::error_code();
    });
    EXPECT_EQ(applied, failAt);
    // The refused call is recorded but not counted as applied. With failAt 1, Enable passes and
    // IdleTime is refused: one applied, two calls. With failAt 4 the sum would be 5, so it is
    // capped at 4.
    const std::size_t expectedCalls = std::min(failAt + 1, all.size());
    EXPECT_EQ(calls, std::vector<Call>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(expectedCalls)));
  }
}

TEST(PeerConnectorKeepAlive, ARealSocketCarriesTheSettings) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io, boost::asio::ip::tcp::v4());
  // The socket is open but not connected, which is enough to set these options.
  EXPECT_EQ(PeerConnector::ApplyKeepAlive(socket), 4u);
  auto read = [&](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(read(SOL_SOCKET, SO_KEEPALIVE), 1);
  // On Linux the first two values are seconds and the last is a count: after 15 idle seconds,
  // three unanswered probes 5 seconds apart give up a dead peer after about 30 seconds.
  EXPECT_EQ(read(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(read(IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(read(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

TEST(PeerSessionInfoTest, TextFormNamesTheFieldsAndHidesTheSecrets) {
  // The id bytes read as 1 only in little-endian order, which the SessionIdValue in the expected
  // text pins down. The missing version prints as nothing, leaving two spaces before the brace.
  const PeerSessionInfo info{"prb-7", SessionCredentials(SecretBytes(Bytes{1, 0, 0, 0, 0, 0, 0, 0}), SecretBytes(32)),
                             {boost::asio::ip::make_address("::1"), 4000}, std::nullopt};
  EXPECT_EQ(info.ToString(),
            "PeerSessionInfo { PeerId = prb-7, Credentials = SessionCredentials { SessionId = <hidden>, "
            "Key = <hidden>, SessionIdValue = 1 }, Remote = [::1]:4000, Version =  }");
  PeerSessionInfo moved = info;
  EXPECT_EQ(moved, info);
  // `moved` is a copy, so this changes one side and shows that the comparison covers the remote
  // endpoint.
  moved.Remote.port(4001);
  EXPECT_NE(moved, info);
}

}  // namespace
}  // namespace dravin
