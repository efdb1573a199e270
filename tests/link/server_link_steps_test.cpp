// The plain decisions of the server link: the address it dials, the
// identifiers an acknowledgement names, and every handshake step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravin/core/base64.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/identity/ecdsa_signature.hpp"
#include "dravin/identity/server_signature.hpp"
#include "dravin/link/dravin_link.hpp"
#include "dravin/link/server_link_authentication.hpp"
#include "link/pinned_server_verifier.hpp"

namespace dravin {
namespace {

using Auth = ServerLinkAuthentication;
using ::testing::ElementsAre;

// Each row is checked twice: once as the rewritten URL and once as the endpoint taken apart from
// the same input. The path is replaced, the query is kept and the fragment is dropped, so
// "/console/x?site=lab&v=2#top" ends as "/api/agent/v1/rpc?site=lab&v=2".
TEST(ServerLinkAddress, RewritesSchemeAndPathKeepingTheRest) {
  struct Case {
    const char* Server;
    const char* Url;
    bool Secure;
    const char* Host;
    std::uint16_t Port;
    const char* Target;
  };
  // https in either letter case gives a secure link with 443 as the default port; the http, wss
  // and ftp rows give ws. A colon with no digits stays in the URL but still means the default
  // port. User info stays in the URL yet is left out of Host, and an IPv6 host loses its brackets
  // there: "[::1]" becomes "::1".
  for (const Case& c : {
           Case{"https://panel.example:8443/console/x?site=lab&v=2#top",
                "wss://panel.example:8443/api/agent/v1/rpc?site=lab&v=2", true, "panel.example", 8443,
                "/api/agent/v1/rpc?site=lab&v=2"},
           Case{"HTTPS://panel.example/", "wss://panel.example/api/agent/v1/rpc", true, "panel.example", 443,
                "/api/agent/v1/rpc"},
           Case{"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/agent/v1/rpc", false, "127.0.0.1", 8080,
                "/api/agent/v1/rpc"},
           Case{"wss://panel.example/x", "ws://panel.example/api/agent/v1/rpc", false, "panel.example", 80,
                "/api/agent/v1/rpc"},
           Case{"https://panel.example:/x", "wss://panel.example:/api/agent/v1/rpc", true, "panel.example", 443,
                "/api/agent/v1/rpc"},
           Case{"ftp://user:secret@[::1]:9/a?b", "ws://user:secret@[::1]:9/api/agent/v1/rpc?b", false, "::1", 9,
                "/api/agent/v1/rpc?b"},
       }) {
    EXPECT_EQ(DravinLink::WebSocketUrl(c.Server), c.Url) << c.Server;
    const WebSocketEndpoint endpoint = DravinLink::EndpointOf(c.Server);
    EXPECT_EQ(endpoint.Secure, c.Secure) << c.Server;
    EXPECT_EQ(endpoint.Host, c.Host) << c.Server;
    EXPECT_EQ(endpoint.Port, c.Port) << c.Server;
    EXPECT_EQ(endpoint.Target, c.Target) << c.Server;
  }
  // None of these has both a scheme and a "//" authority, so there is no host to dial. The refusal
  // is an exception, not an empty URL.
  for (const char* bad : {"", "panel.example:8443", "/api/x", "mailto:ops@panel.example"}) {
    EXPECT_THROW(DravinLink::WebSocketUrl(bad), ArgumentException) << bad;
  }
}

// The result keeps the order and the count of the input: three ids, then one duplicate, give four
// entries. A malformed entry holds its place and does not shift the ones after it.
TEST(ServerLinkAck, MalformedIdsBecomeTheZeroIdAndDuplicatesFollow) {
  OutboxAckParams params;
  params.Ids = {"0189a3f2-7c4e-7d10-8b2a-3c4d5e6f7081", "not-an-id", ""};
  // Braces and upper-case digits are accepted on input; IdText gives the same id back bare and in
  // lower case.
  params.Duplicates = {"{0189A3F2-7C4E-7D10-8B2A-3C4D5E6F7082}"};
  const auto ids = DravinLink::AckIds(params);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(Outbox::IdText(ids[0]), "0189a3f2-7c4e-7d10-8b2a-3c4d5e6f7081");
  EXPECT_EQ(ids[1], Outbox::Id{});
  EXPECT_EQ(ids[2], Outbox::Id{});
  EXPECT_EQ(Outbox::IdText(ids[3]), "0189a3f2-7c4e-7d10-8b2a-3c4d5e6f7082");
}

RpcMessage Parsed(std::string_view json) { return RpcMessage::Parse(json); }

// Two outcomes must stay apart: a message that is no challenge gives an empty result, while a
// challenge whose params cannot be read throws. Method names are compared with their case, and
// null params count as no params.
TEST(ServerLinkChallenge, OnlyAChallengeWithParamsCounts) {
  EXPECT_FALSE(Auth::ReadChallenge(std::nullopt));
  EXPECT_FALSE(Auth::ReadChallenge(Parsed(R"({"method":"dravin.hello","params":{"nonce":"n"}})")));
  EXPECT_FALSE(Auth::ReadChallenge(Parsed(R"({"method":"Dravin.Challenge","params":{"nonce":"n"}})")));
  EXPECT_FALSE(Auth::ReadChallenge(Parsed(R"({"method":"dravin.challenge"})")));
  EXPECT_FALSE(Auth::ReadChallenge(Parsed(R"({"method":"dravin.challenge","params":null})")));
  EXPECT_FALSE(Auth::ReadChallenge(Parsed(R"({"id":3,"result":{"nonce":"n"}})")));

  // An id does not matter; an expiry in the past is still answered.
  const auto challenge = Auth::ReadChallenge(
      Parsed(R"({"id":9,"method":"dravin.challenge","params":{"nonce":"n-1","expires_at_ms":1}})"));
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->Nonce, "n-1");

  // The method matches and params are there, so the message is taken for a challenge; a string
  // where the expiry needs a number then fails in the JSON reading.
  EXPECT_THROW(Auth::ReadChallenge(Parsed(R"({"method":"dravin.challenge","params":{"expires_at_ms":"soon"}})")),
               JsonException);
}

// Builds challenges that the fixture's verifier accepts, so a test can spoil one thing and know
// what caused the refusal. serverKey_ is the key the verifier pins; ephemeral_ is the key being
// vouched for.
class ServerProofTest : public ::testing::Test {
 protected:
  // The signature covers the nonce and the raw key bytes, not the base64 text sent beside them. A
  // key spelled differently in base64 therefore still matches its signature.
  ChallengeParams Signed(std::string nonce) const {
    ChallengeParams challenge;
    challenge.Nonce = std::move(nonce);
    challenge.ServerEphemeral = Base64::Encode(ephemeral_.Spki());
    const std::string text = ServerSignature::SignedText(challenge.Nonce, ephemeral_.Spki());
    // P1363 form is the two signature numbers side by side at fixed width, not a DER structure.
    // The span only views `text`, which has to stay alive until the signing returns.
    challenge.ServerSignature = Base64::Encode(EcdsaSignature::SignP1363(
        serverKey_.Key(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    return challenge;
  }

  NodeIdentity serverKey_ = NodeIdentity::Create();
  EphemeralKey ephemeral_ = EphemeralKey::Create();
  // Reads serverKey_ in its initializer, so it must stay declared below it: members are
  // initialized in declaration order.
  testing::PinnedServerVerifier verifier_{{std::vector<std::uint8_t>(serverKey_.Spki().begin(), serverKey_.Spki().end())}};
};

TEST_F(ServerProofTest, AValidProofGivesThePanelsKey) {
  // Success returns the decoded key bytes, which the key agreement step takes later, and not just
  // a yes.
  const auto key = Auth::CheckServerProof(Signed("nonce-1"), verifier_);
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::equal(key->begin(), key->end(), ephemeral_.Spki().begin(), ephemeral_.Spki().end()));
}

TEST_F(ServerProofTest, AnythingElseIsRefused) {
  const ChallengeParams good = Signed("nonce-1");
  std::vector<std::pair<std::string, ChallengeParams>> cases;
  // Starts from a fresh copy of the good challenge for each case, so changes do not pile up and
  // each refusal has a single cause.
  auto add = [&](std::string name, auto change) {
    ChallengeParams c = good;
    change(c);
    cases.emplace_back(std::move(name), std::move(c));
  };
  add("no key", [](auto& c) { c.ServerEphemeral.reset(); });
  add("no signature", [](auto& c) { c.ServerSignature.reset(); });
  add("empty signature", [](auto& c) { c.ServerSignature = ""; });
  add("empty key", [](auto& c) { c.ServerEphemeral = ""; });
  add("signature not base64", [](auto& c) { c.ServerSignature = "***"; });
  // The signature was made over "nonce-1", so a proof recorded for one challenge does not fit
  // another.
  add("another nonce", [](auto& c) { c.Nonce = "nonce-2"; });
  // A well-formed key, but not the one that was signed.
  add("another key", [](auto& c) { c.ServerEphemeral = Base64::Encode(EphemeralKey::Create().Spki()); });
  for (const auto& [name, challenge] : cases) {
    EXPECT_FALSE(Auth::CheckServerProof(challenge, verifier_)) << name;
  }
  // Here the challenge is untouched and only the pinned key differs: a correct signature by an
  // unpinned key is refused too.
  const NodeIdentity other = NodeIdentity::Create();
  testing::PinnedServerVerifier stranger{{std::vector<std::uint8_t>(other.Spki().begin(), other.Spki().end())}};
  EXPECT_FALSE(Auth::CheckServerProof(good, stranger));
}

TEST_F(ServerProofTest, TheNodeSignsThePanelsKeyReEncoded) {
  ChallengeParams challenge = Signed("nonce-1");
  // The same bytes written with line breaks: base64 that decodes alike.
  std::string wrapped = *challenge.ServerEphemeral;
  // Twenty characters are five whole base64 groups, so the break falls between groups. The text
  // now differs from what Encode gives while the bytes stay the same.
  wrapped.insert(20, "\r\n");
  challenge.ServerEphemeral = wrapped;
  const auto serverKey = Auth::CheckServerProof(challenge, verifier_);
  ASSERT_TRUE(serverKey);

  const NodeIdentity node = NodeIdentity::Create();
  const EphemeralKey own = EphemeralKey::Create();
  const AuthParams params = Auth::KeyAgreementParams(node, "prb-1", challenge, *serverKey, own.Spki());
  EXPECT_EQ(params.NodeEphemeral, Base64::Encode(own.Spki()));
  const auto signature = Base64::Decode(params.Signature);
  ASSERT_TRUE(signature);
  // The expected fields use the freshly encoded key. Had the node signed the text as it was
  // received, with the line break in it, this check would fail.
  EXPECT_TRUE(NodeIdentity::Verify(node.Spki(), "authx",
                                   {"prb-1", "nonce-1", Base64::Encode(ephemeral_.Spki()), *params.NodeEphemeral},
                                   *signature));

  // Without a key agreement there is no node key to send, and the signature covers two fields
  // under the label "auth" in place of "authx".
  const AuthParams plain = Auth::PlainParams(node, "prb-1", challenge);
  EXPECT_FALSE(plain.NodeEphemeral);
  EXPECT_TRUE(NodeIdentity::Verify(node.Spki(), "auth", {"prb-1", "nonce-1"}, *Base64::Decode(plain.Signature)));
}

TEST(ServerLinkAttestation, FillsTheThreeMembersOnlyWhenThereIsOne) {
  AuthParams params;
  Auth::AddAttestation(params, std::nullopt);
  EXPECT_FALSE(params.Binary || params.Release || params.ReleaseSignature);
  BinaryAttestation attestation;
  attestation.Sha256 = "ab12";
  attestation.Manifest = "manifest";
  attestation.Signature = "sig";
  Auth::AddAttestation(params, attestation);
  EXPECT_EQ(params.Binary, "ab12");
  EXPECT_EQ(params.Release, "manifest");
  EXPECT_EQ(params.ReleaseSignature, "sig");
}

// A frame with a method is never an answer: dravin.revoked fails the link, with or without an id,
// and the other methods are skipped. Without a method, an id marks the answer, and a result
// lacking one is skipped. An error fails with its data code after the prefix, or with nothing
// there when the code is missing or null.
TEST(ServerLinkVerdict, EveryMessageKindDecides) {
  using Kind = Auth::Verdict::Kind;
  struct Case {
    std::optional<std::string> Json;
    Kind What;
    std::string Outcome;
    // The value expected when revoking is allowed. The loop below combines it with mayRevoke, so
    // What and Outcome must be equal in both passes.
    bool Revokes;
  };
  for (const Case& c : {
           Case{std::nullopt, Kind::Failed, "connection closed during authentication", false},
           Case{R"({"method":"dravin.revoked","params":{"reason":"gone"}})", Kind::Failed, "revoked", true},
           Case{R"({"id":4,"method":"dravin.revoked"})", Kind::Failed, "revoked", true},
           Case{R"({"method":"dravin.state.sync","params":{}})", Kind::Skip, "", false},
           Case{R"({"id":2,"method":"dravin.heartbeat"})", Kind::Skip, "", false},
           Case{R"({"result":{"status":"ok"}})", Kind::Skip, "", false},
           Case{R"({"id":1,"result":{"status":"ok"}})", Kind::Authenticated, "", false},
           Case{R"({"id":77})", Kind::Authenticated, "", false},
           Case{R"({"id":1,"error":{"code":-32000,"message":"no","data":{"code":"dravin_unauthorized"}}})",
                Kind::Failed, "authentication failed: dravin_unauthorized", false},
           Case{R"({"id":1,"error":{"code":-32000,"message":"off","data":{"code":"dravin_node_disabled"}}})",
                Kind::Failed, "authentication failed: dravin_node_disabled", true},
           Case{R"({"id":1,"error":{"code":-32601,"message":"no"}})", Kind::Failed, "authentication failed: ",
                false},
           Case{R"({"id":1,"error":{"code":-32000,"message":"no","data":{"code":null}}})", Kind::Failed,
                "authentication failed: ", false},
       }) {
    const std::optional<RpcMessage> message = c.Json ? std::optional(Parsed(*c.Json)) : std::nullopt;
    const std::string label = c.Json.value_or("(closed)");
    // A plain frame after the keys were agreed decides alike but revokes
    // nothing: anyone who saw the challenge could have written it.
    for (const bool mayRevoke : {true, false}) {
      const Auth::Verdict verdict = Auth::ReadVerdict(message, mayRevoke);
      EXPECT_EQ(verdict.What, c.What) << label;
      EXPECT_EQ(verdict.Outcome, c.Outcome) << label;
      EXPECT_EQ(verdict.Revokes, c.Revokes && mayRevoke) << label << (mayRevoke ? "" : " (unsealed)");
    }
  }
}

TEST(ServerLinkVerdict, APanelsErrorCodeIsCutWholeCharactersFirst) {
  // One ASCII byte, then two-byte characters: byte 256 falls inside one.
  std::string code = "x";
  for (int i = 0; i < 2'000'000; ++i) code += "\xC3\xA9";
  const Auth::Verdict verdict = Auth::ReadVerdict(
      Parsed(R"({"id":1,"error":{"code":-32000,"message":"no","data":{"code":")" + code + R"("}}})"), true);
  ASSERT_EQ(verdict.What, Auth::Verdict::Kind::Failed);
  // The limit is 256 bytes. One byte plus 127 two-byte characters makes 255; the next character
  // would need bytes 256 and 257, so it is left out whole.
  EXPECT_EQ(verdict.Outcome, "authentication failed: " + code.substr(0, 255));
}

}  // namespace
}  // namespace dravin
