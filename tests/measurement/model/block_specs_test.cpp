#include "varnel/measurement/model/block_specs.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

namespace varnel {
namespace {

boost::json::object Params(const char* json) { return boost::json::parse(json).as_object(); }

struct DefaultFingerprint {
  const char* Kind;
  std::uint32_t Key;
  std::int32_t Port;
  const char* Expected;
};

TEST(BlockSpecTest, FingerprintOfEveryKindAtItsDefaults) {
  const DefaultFingerprint cases[] = {
      {"udp_echo", 3, 7443, "3|udp_echo|7443|port=7443,rate_hz=10,size=64"},
      {"udp_train", 5, 7443, "5|udp_train|7443|direction=\"rev\",duration_s=10,mbps=10,port=7443,size=1250"},
      {"tcp_echo", 4, 7444, "4|tcp_echo|7444|max=64,min=32,port=7444,rate_hz=20,tcp_info_ms=100,tls=false"},
      {"tcp_bulk", 7, 7444, "7|tcp_bulk|7444|direction=\"rev\",duration_s=4,port=7444,sample_ms=100,streams=4,tls=true"},
      {"connect", 8, 7444, "8|connect|7444|per_minute=6,port=7444,timeout_ms=5000,tls=true"},
      {"hold", 9, 7444, "9|hold|7444|heartbeat_s=30,port=7444"},
      {"icmp_echo", 4294967295u, 0, "4294967295|icmp_echo|0|rate_hz=1,size=64"},
  };
  for (const auto& c : cases) {
    auto spec = BlockSpec::TryCreate(c.Kind, nullptr, c.Key, c.Port, FragmentScope::ForTask(TaskId("t")));
    ASSERT_TRUE(spec) << c.Kind;
    EXPECT_EQ(spec->Fingerprint(), c.Expected);
    EXPECT_EQ(std::to_string(c.Key) + "|" + spec->Describe(), c.Expected);
    EXPECT_EQ(spec->Kind().Id(), c.Kind);
    EXPECT_EQ(spec->Key(), c.Key);
    EXPECT_EQ(spec->Port(), c.Port);
  }
}

TEST(BlockSpecTest, RefusesUnknownKindsAndParametersThatDoNotResolve) {
  const FragmentScope scope;
  EXPECT_FALSE(BlockSpec::TryCreate("udp_ping", nullptr, 1, 7443, scope));
  EXPECT_FALSE(BlockSpec::TryCreate("UDP_ECHO", nullptr, 1, 7443, scope));
  EXPECT_FALSE(BlockSpec::TryCreate("", nullptr, 1, 7443, scope));
  for (const char* bad : {R"({"rate_hz": 0})", R"({"rate_hz": 10.5})", R"({"Rate_hz": 10})", R"({"colour": 1})",
                          R"({"size": "64"})"}) {
    const auto params = Params(bad);
    EXPECT_FALSE(BlockSpec::TryCreate("udp_echo", &params, 1, 7443, scope)) << bad;
  }
}

TEST(BlockSpecTest, FingerprintIgnoresGivenOrderAndExplicitDefaults) {
  const FragmentScope scope = FragmentScope::ForTask(TaskId("a"));
  const auto given = Params(R"({"size": 100, "rate_hz": 50})");
  const auto reordered = Params(R"({"rate_hz": 50, "size": 100, "port": 7443})");
  const auto a = BlockSpec::TryCreate("udp_echo", &given, 2, 7443, scope);
  const auto b = BlockSpec::TryCreate("udp_echo", &reordered, 2, 7443, scope);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Fingerprint(), b->Fingerprint());
  EXPECT_EQ(a->Fingerprint(), "2|udp_echo|7443|port=7443,rate_hz=50,size=100");

  // A number normalised by resolution reads the same however it was written.
  const auto mbps = Params(R"({"mbps": 2.50})");
  const auto train = BlockSpec::TryCreate("udp_train", &mbps, 2, 7443, scope);
  ASSERT_TRUE(train);
  EXPECT_NE(train->Fingerprint().find("mbps=2.5,"), std::string::npos) << train->Fingerprint();
}

TEST(BlockSpecTest, AnyChangeOfKeyKindPortOrValueChangesTheFingerprint) {
  const FragmentScope scope;
  const std::string base = BlockSpec::TryCreate("udp_echo", nullptr, 2, 7443, scope)->Fingerprint();
  const auto rate = Params(R"({"rate_hz": 11})");
  const auto port = Params(R"({"port": 7000})");
  EXPECT_NE(BlockSpec::TryCreate("udp_echo", nullptr, 3, 7443, scope)->Fingerprint(), base);
  EXPECT_NE(BlockSpec::TryCreate("udp_echo", nullptr, 2, 7444, scope)->Fingerprint(), base);
  EXPECT_NE(BlockSpec::TryCreate("udp_echo", &rate, 2, 7443, scope)->Fingerprint(), base);
  EXPECT_NE(BlockSpec::TryCreate("udp_echo", &port, 2, 7443, scope)->Fingerprint(), base);
  EXPECT_NE(BlockSpec::TryCreate("icmp_echo", nullptr, 2, 7443, scope)->Fingerprint(), base);
  // The scope is not part of it: two tasks with the same block are one block.
  EXPECT_EQ(BlockSpec::TryCreate("udp_echo", nullptr, 2, 7443, FragmentScope::ForTask(TaskId("x")))->Fingerprint(),
            base);
}

TEST(BlockSpecTest, KeepsEveryResolvedParameterAndTheScope) {
  const auto given = Params(R"({"rate_hz": 5})");
  const auto scope = FragmentScope::ForPhase(TestId("test-1"), 3);
  const auto spec = BlockSpec::TryCreate("udp_echo", &given, 9, 7443, scope);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->Params().GetInt("rate_hz"), 5);
  EXPECT_EQ(spec->Params().GetInt("size"), 64);
  EXPECT_EQ(spec->Params().Map().size(), 3u);
  EXPECT_EQ(spec->Scope(), scope);
}

TEST(FragmentScopeTest, EqualityAndTextForm) {
  EXPECT_EQ(FragmentScope::ForTask(TaskId("t1")), FragmentScope::ForTask(TaskId("t1")));
  EXPECT_NE(FragmentScope::ForTask(TaskId("t1")), FragmentScope::ForTask(TaskId("t2")));
  EXPECT_NE(FragmentScope::ForPhase(TestId("x"), 1), FragmentScope::ForPhase(TestId("x"), 2));
  EXPECT_EQ(FragmentScope(), FragmentScope());
  EXPECT_EQ(FragmentScope::ForTask(TaskId("t1")).ToString(), "FragmentScope { Task = t1, Test = , Phase =  }");
  EXPECT_EQ(FragmentScope::ForPhase(TestId("x"), -2).ToString(), "FragmentScope { Task = , Test = x, Phase = -2 }");
}

}  // namespace
}  // namespace varnel
