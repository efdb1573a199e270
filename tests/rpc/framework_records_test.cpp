/*
 * Pins the exact JSON of the framework's RPC records and the rules for reading it back. Each row
 * of the main table holds a record, its mapping and the expected text, and is checked both by
 * writing it and by writing, reading and writing again. The other tests feed malformed or unusual
 * input to the readers and check which types each context can map. The two contexts treat absent
 * values differently: DravinRpcContext leaves them out, while PeerRpcContext writes null.
 */
#include "dravin/rpc/framework_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/rpc/dravin_rpc_context.hpp"

namespace dravin {
namespace {

// The closures hide the record type, so records of many types can share one vector.
struct WriteCase {
  std::string Name;
  std::function<std::string()> Write;
  // The same record written again after reading the text back.
  std::function<std::string()> RoundTrip;
  std::string Expected;
};

// Both lambdas capture copies of the mapping and the record, so a row stays valid after the
// arguments of this call are gone. The round trip is compared as text, which spares the records an
// equality operator.
template <class T>
WriteCase Case(std::string name, const JsonTypeInfo<T>& info, T record, std::string expected) {
  return {std::move(name), [info, record] { return info.Write(record); },
          [info, record] { return info.Write(info.Read(info.Write(record))); }, std::move(expected)};
}

TEST(FrameworkRecordsTest, ExactJsonOfEachRecord) {
  ChallengeParams challenge;
  challenge.Nonce = "bm9uY2U=";
  challenge.ExpiresAtMs = 1700000000123;
  challenge.ServerEphemeral = "BEph";
  challenge.ServerSignature = "c2ln";

  AuthParams plainAuth;
  plainAuth.NodeId = "node-1";
  plainAuth.Signature = "c2ln";
  // Starts as a copy, so the two auth rows differ only in the optional members, and the shorter
  // JSON shows that unset ones vanish.
  AuthParams fullAuth = plainAuth;
  fullAuth.NodeEphemeral = "BNode";
  fullAuth.Binary = "ab12";
  fullAuth.Release = "manifest";
  fullAuth.ReleaseSignature = "rsig";

  HelloParams hello;
  hello.NodeVersion = "0.3.2";
  hello.NowUtcMs = -5;
  HelloParams helloMeta = hello;
  helloMeta.Capabilities = {"outbox", "sealed"};
  // The null in here is data inside a JSON value. The omit policy applies to the record's own
  // members, so "n":null must survive.
  helloMeta.Meta = boost::json::value{{"os", "Linux"}, {"load", 0.5}, {"n", nullptr}};

  HeartbeatParams heartbeat;
  // Extra is an optional that holds a JSON value, which gives three states: unset writes {}, a
  // value writes that value, and a JSON null writes "extra":null.
  heartbeat.Extra = boost::json::value{{"queued", 3}};
  HeartbeatParams heartbeatNull;
  heartbeatNull.Extra = boost::json::value(nullptr);  // present, and null

  StateSyncParams sync;
  sync.Type = "agents";
  sync.Version = 42;
  sync.Doc = boost::json::value{{"name", "caf\xC3\xA9 \xF0\x9F\x98\x80"}, {"list", {1, 10.0, "x"}}};

  StateSyncResult rejected;
  rejected.AppliedVersion = 41;
  // The default item checks that empty strings are written as "" and not dropped, unlike unset
  // optionals.
  rejected.Rejected = {RejectedItem{"a1", "unknown kind"}, RejectedItem{}};
  StateSyncResult applied;
  applied.AppliedVersion = 42;

  OutboxAckParams ack;
  ack.Ids = {"f1", "f2"};

  PeerAuthParams peerAuth;
  peerAuth.PeerId = "probe-7";
  peerAuth.EcdhPublicKey = "BPub";
  peerAuth.Signature = "c2ln";
  PeerAuthParams peerAuthVersion = peerAuth;
  peerAuthVersion.Version = "0.3.2";

  // Binding the temporaries to const references keeps them alive to the end of the test.
  const auto& d = DravinRpcContext{};
  const auto& p = PeerRpcContext{};
  const std::vector<WriteCase> cases = {
      Case("challenge default", d.ChallengeParams, ChallengeParams{}, R"({"nonce":"","expires_at_ms":0})"),
      Case("challenge", d.ChallengeParams, challenge,
           R"({"nonce":"bm9uY2U=","expires_at_ms":1700000000123,"server_eph":"BEph","server_sig":"c2ln"})"),
      Case("auth without encryption or release", d.AuthParams, plainAuth, R"({"node_id":"node-1","signature":"c2ln"})"),
      Case(
          "auth", d.AuthParams, fullAuth,
          R"({"node_id":"node-1","signature":"c2ln","node_eph":"BNode","binary":"ab12","release":"manifest","release_sig":"rsig"})"),
      Case("auth result", d.AuthResult, AuthResult{"ok"}, R"({"status":"ok"})"),
      Case("hello", d.HelloParams, hello, R"({"node_version":"0.3.2","capabilities":[],"now_utc_ms":-5})"),
      Case(
          "hello with meta", d.HelloParams, helloMeta,
          R"({"node_version":"0.3.2","capabilities":["outbox","sealed"],"now_utc_ms":-5,"meta":{"os":"Linux","load":0.5,"n":null}})"),
      Case("hello result", d.HelloResult, HelloResult{}, R"({"server_time_ms":0,"clock_offset_ms":0})"),
      Case("heartbeat", d.HeartbeatParams, HeartbeatParams{}, R"({})"),
      Case("heartbeat extra", d.HeartbeatParams, heartbeat, R"({"extra":{"queued":3}})"),
      Case("state sync", d.StateSyncParams, sync,
           R"({"type":"agents","version":42,"doc":{"name":"caf\u00E9 \uD83D\uDE00","list":[1,10,"x"]}})"),
      Case("state sync without doc", d.StateSyncParams, StateSyncParams{}, R"({"type":"","version":0,"doc":null})"),
      Case("state result nothing rejected", d.StateSyncResult, applied, R"({"applied_version":42,"rejected":[]})"),
      Case("state result", d.StateSyncResult, rejected,
           R"({"applied_version":41,"rejected":[{"id":"a1","reason":"unknown kind"},{"id":"","reason":""}]})"),
      Case("rejected item", *DravinRpcContext::GetTypeInfo<RejectedItem>(), RejectedItem{"i", "r\"\n"},
           R"({"id":"i","reason":"r\"\n"})"),
      Case("outbox ack", d.OutboxAckParams, ack, R"({"ids":["f1","f2"],"duplicates":[]})"),
      Case("revoked", d.RevokedParams, RevokedParams{"operator"}, R"({"reason":"operator"})"),
      Case("peer challenge", p.PeerChallengeParams, PeerChallengeParams{"n", "BPub"},
           R"({"nonce":"n","ecdh_pub":"BPub"})"),
      Case("peer auth without version", p.PeerAuthParams, peerAuth,
           R"({"peer_id":"probe-7","ecdh_pub":"BPub","signature":"c2ln","version":null})"),
      Case("peer auth", p.PeerAuthParams, peerAuthVersion,
           R"({"peer_id":"probe-7","ecdh_pub":"BPub","signature":"c2ln","version":"0.3.2"})"),
      Case("peer auth result", p.PeerAuthResult, PeerAuthResult{"AQIDBAUGBwg="}, R"({"session_id":"AQIDBAUGBwg="})"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Write(), c.Expected);
    // Equal text after reading means that the reader lost nothing the writer had put out.
    EXPECT_EQ(c.RoundTrip(), c.Expected);
  }
  // A present null extra is written; it reads back as absent.
  EXPECT_EQ(d.HeartbeatParams.Write(heartbeatNull), R"({"extra":null})");
  // Reading cannot tell null from missing for this member, so writing this record, reading it and
  // writing it again would give {} and not the same text. That is why it stays out of the table
  // above.
  EXPECT_FALSE(d.HeartbeatParams.Read(R"({"extra":null})").Extra.has_value());
}

TEST(FrameworkRecordsTest, ReadingIsStrictAboutValuesAndLenientAboutMembers) {
  const auto& d = DravinRpcContext{};
  // Numbers are not taken from strings, null or fractions, and 9223372036854775808 is one above
  // the largest int64. An optional member still has to have the right type when present. The last
  // three are a wrong top-level type, a trailing comma and a comment.
  for (const char* bad : {R"({"expires_at_ms":"5"})", R"({"expires_at_ms":null})", R"({"expires_at_ms":1.5})",
                          R"({"expires_at_ms":9223372036854775808})", R"({"nonce":5})", R"({"server_eph":true})",
                          R"([])", R"({"nonce":"a",})", R"({"nonce":"a"/*c*/})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(d.ChallengeParams.Read(bad), JsonException);
  }

  // Unknown members are skipped whatever they contain, and "Nonce" counts as unknown. Null is
  // accepted for server_eph because it is optional, whereas the same null for expires_at_ms is
  // refused above.
  const ChallengeParams challenge = d.ChallengeParams.Read(
      R"({"Nonce":"ignored","nonce":"first","x":{"deep":[1,{"a":null}]},"nonce":"second","server_eph":null,"expires_at_ms":-1})");
  EXPECT_EQ(challenge.Nonce, "second");  // a later duplicate wins; names are case-sensitive
  EXPECT_EQ(challenge.ExpiresAtMs, -1);
  EXPECT_FALSE(challenge.ServerEphemeral.has_value());

  const OutboxAckParams ack = d.OutboxAckParams.Read(R"({"ids":["a","b"]})");
  EXPECT_EQ(ack.Ids, (std::vector<std::string>{"a", "b"}));
  // A missing list reads as empty, so senders may leave it out.
  EXPECT_TRUE(ack.Duplicates.empty());
  EXPECT_THROW(d.OutboxAckParams.Read(R"({"ids":[1]})"), JsonException);

  // Doc is a plain JSON value and not an optional, so a missing member shows up as null.
  EXPECT_TRUE(d.StateSyncParams.Read(R"({"type":"agents"})").Doc.is_null());
  EXPECT_EQ(d.StateSyncParams.Read(R"({"doc":[true,"x"]})").Doc, boost::json::value({true, "x"}));

  const PeerAuthParams peer = PeerRpcContext::PeerAuthParams.Read(R"({"peer_id":"p","version":null,"more":1})");
  EXPECT_EQ(peer.PeerId, "p");
  EXPECT_FALSE(peer.Version.has_value());

  // The brackets balance, so nesting is the only thing wrong with this text. With the outer object
  // it is 66 levels deep.
  std::string deep;
  for (int i = 0; i < 65; ++i) deep += "[";
  for (int i = 0; i < 65; ++i) deep += "]";
  EXPECT_THROW(d.HeartbeatParams.Read(R"({"extra":)" + deep + "}"), JsonException);
}

// GetTypeInfo returns an optional that is empty for a type the context does not map. Records of
// the other context count as unknown, and so does double, although optional int64 and string are
// mapped where they are asked for.
TEST(FrameworkRecordsTest, MappingsKnowTheirOwnTypesOnly) {
  EXPECT_EQ(DravinRpcContext::GetTypeInfo<AuthParams>()->NullPolicy, json::Nulls::Omit);
  EXPECT_EQ(DravinRpcContext::GetTypeInfo<RpcMessage>()->NullPolicy, json::Nulls::Omit);
  EXPECT_TRUE(DravinRpcContext::GetTypeInfo<std::optional<std::int64_t>>().has_value());
  EXPECT_FALSE(DravinRpcContext::GetTypeInfo<PeerAuthParams>().has_value());
  EXPECT_FALSE(DravinRpcContext::GetTypeInfo<double>().has_value());
  EXPECT_EQ(PeerRpcContext::GetTypeInfo<PeerAuthResult>()->NullPolicy, json::Nulls::Write);
  EXPECT_TRUE(PeerRpcContext::GetTypeInfo<std::string>().has_value());
  EXPECT_FALSE(PeerRpcContext::GetTypeInfo<HelloParams>().has_value());

  // The envelope keeps a peer record's nulls as they were written.
  const RpcMessage request =
      RpcMessage::Request(1, "dravin.peer.auth", PeerAuthParams{}, PeerRpcContext::PeerAuthParams);
  // The message's own mapping omits nulls, yet "version":null must remain, because params follows
  // the policy of the peer mapping passed to Request.
  EXPECT_EQ(
      DravinRpcContext::RpcMessage.Write(request),
      R"({"jsonrpc":"2.0","id":1,"method":"dravin.peer.auth","params":{"peer_id":"","ecdh_pub":"","signature":"","version":null}})");
}

}  // namespace
}  // namespace dravin
