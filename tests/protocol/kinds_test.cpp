/*
 * Pins the catalogue of measurement kinds and what is derived from it. The catalogue test turns
 * each spec into text with the two Describe overloads and compares it with a table, so a changed
 * default, range, column or role shows up as a readable difference. Further tests cover exact
 * lookup, stream objects shared between kinds, which side supplies which column, the header texts
 * and the bit budgets. Budgets normally go from JSON through ParamResolution to
 * BudgetBitsPerSecond; the last test builds ParamValues by hand to reach values outside the
 * allowed ranges.
 */
#include "varnel/protocol/kinds.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_mapping.hpp"
#include "varnel/protocol/param_resolution.hpp"

namespace varnel {
namespace {

// "name:Type=default[min..max]unit" for integers and numbers,
// "name:Bool=default", "name:Enum=default{a|b}".
std::string Describe(const ParamSpec& p) {
  // The default is written as JSON, so an enum default appears in quotes, as in
  // direction:Enum="rev"{fwd|rev|bidir}, while numbers and booleans stand bare.
  std::string text = p.Name() + ":" + std::string(NameOf(p.Type())) + "=" + dravin::json::Write(p.DefaultValue());
  // The casts find out which limits the parameter has. One that matches none of the three, such as
  // tls:Bool=true, gets no range part.
  if (const auto* i = dynamic_cast<const IntParam*>(&p)) {
    text += "[" + std::to_string(i->Min()) + ".." + std::to_string(i->Max()) + "]";
  } else if (const auto* n = dynamic_cast<const NumberParam*>(&p)) {
    // Limits of numbers go through the JSON writer to stay short: std::to_string would print a
    // double of 0.1 as 0.100000.
    text += "[" + dravin::json::Write(n->Min()) + ".." + dravin::json::Write(n->Max()) + "]";
  } else if (const auto* e = dynamic_cast<const EnumParam*>(&p)) {
    text += "{";
    for (std::size_t k = 0; k < e->Values().size(); ++k) text += (k ? "|" : "") + e->Values()[k];
    text += "}";
  }
  if (p.Unit()) text += *p.Unit();
  // No row of the catalogue table contains such a part, so giving a parameter a description makes
  // the comparison fail until the table is updated.
  if (!p.Description().empty()) text += " (" + p.Description() + ")";
  return text;
}

// "name(Driver,key=k,union): col:Type/Enc/null/Role ...".
std::string Describe(const StreamSpec& s) {
  // Key, union, null and role are added only when they are set, so a column without them stays as
  // short as size:U16/Plain.
  std::string text = s.Name() + "(" + std::string(NameOf(s.Driver()));
  if (s.Key()) text += ",key=" + *s.Key();
  if (s.Union()) text += ",union";
  text += "):";
  for (const ColumnSpec& c : s.Columns()) {
    text += " " + c.Name + ":" + std::string(NameOf(c.Type)) + "/" + std::string(NameOf(c.Enc));
    if (c.Nullable) text += "/null";
    if (c.Role != ColumnRole::None) text += "/" + std::string(NameOf(c.Role));
  }
  return text;
}

// Joins the names in list order with single spaces. An empty list gives an empty text, and a
// change of column order counts as a difference.
std::string Names(const std::vector<ColumnSpec>& columns) {
  std::string text;
  for (const auto& c : columns) text += (text.empty() ? "" : " ") + c.Name;
  return text;
}

// One expected kind. Blocks is transport, pacer, payload and behavior, each followed by a slash,
// and then the samplers without a separator, so a kind that has no sampler ends in a slash, as in
// udp/fixed/fixed/echo/. Params and Streams hold Describe texts in declaration order.
struct KindRow {
  std::string Id, Title, Description, Scopes, Blocks;
  std::vector<std::string> Params;
  std::vector<std::string> Streams;
};

TEST(KindsTest, Catalogue) {
  const std::vector<KindRow> expected = {
      {"udp_echo", "UDP echo", "Fixed-rate UDP echo with four timestamps per packet.", "Line", "udp/fixed/fixed/echo/",
       {"rate_hz:Int=10[1..200]Hz", "size:Int=64[44..1400]B", "port:Int=7443[1..65535]"},
       {"msg(Probe,key=seq): seq:U32/Delta size:U16/Plain t1:I64/Delta/TsProbe t2:I64/Delta/null/TsAgent "
        "t3:I64/Delta/null/TsAgent t4:I64/Delta/null/TsProbe"}},
      {"udp_train", "UDP train",
       "Fixed-rate or laddered one-way UDP stream (Agent to Probe) for loss and jitter under load.", "Line",
       "udp/ladder/fixed/sink/",
       {"mbps:Number=10[0.1..1000]Mbit/s", "size:Int=1250[200..1400]B", "duration_s:Int=10[1..120]s",
        "direction:Enum=\"rev\"{fwd|rev|bidir}", "port:Int=7443[1..65535]"},
       {"pkt(Agent,key=seq): seq:U32/Delta size:U16/Plain t_send:I64/Delta/TsAgent t_recv:I64/Delta/null/TsProbe",
        "step(Probe): index:U16/Plain mbps:U32/Plain start_ts:I64/Delta/TsProbe end_ts:I64/Delta/TsProbe"}},
      {"tcp_echo", "TCP echo",
       "Small TCP messages echoed with four timestamps, plus periodic kernel tcp_info samples.", "Line",
       "tcp/fixed/uniform/echo/tcp_info",
       {"rate_hz:Int=20[1..200]Hz", "min:Int=32[16..1400]B", "max:Int=64[16..1400]B",
        "tcp_info_ms:Int=100[10..1000]ms", "port:Int=7444[1..65535]", "tls:Bool=false"},
       {"msg(Probe,key=seq): seq:U32/Delta size:U16/Plain t1:I64/Delta/TsProbe t2:I64/Delta/null/TsAgent "
        "t3:I64/Delta/null/TsAgent t4:I64/Delta/null/TsProbe",
        "tcp_info(Probe,union): ts:I64/Delta/TsLocal side:U8/Plain srtt_us:U32/Plain rttvar_us:U32/Plain "
        "cwnd:U32/Plain retrans_total:U32/Plain segs_out:U32/Plain bytes_acked:U64/Plain"}},
      {"tcp_bulk", "TCP bulk", "Bulk TCP transfer on several streams with periodic byte counters and tcp_info.",
       "Line", "tcp/fixed/fixed/source/tcp_info",
       {"streams:Int=4[1..16]", "duration_s:Int=4[1..120]s", "direction:Enum=\"rev\"{fwd|rev|bidir}",
        "sample_ms:Int=100[20..1000]ms", "port:Int=7444[1..65535]", "tls:Bool=true"},
       {"bytes(Probe): ts:I64/Delta/TsProbe conn:U8/Plain bytes:U64/Plain",
        "tcp_info(Probe,union): ts:I64/Delta/TsLocal side:U8/Plain srtt_us:U32/Plain rttvar_us:U32/Plain "
        "cwnd:U32/Plain retrans_total:U32/Plain segs_out:U32/Plain bytes_acked:U64/Plain"}},
      {"connect", "Connect", "Repeated TCP and TLS connection establishment with per-phase timings and outcome.",
       "Line, Target", "tcp/fixed/fixed/connect/",
       {"per_minute:Int=6[1..60]", "tls:Bool=true", "timeout_ms:Int=5000[500..30000]ms",
        "port:Int=7444[1..65535]"},
       {"conn(Probe): attempt:U32/Delta ts:I64/Delta/TsProbe tcp_us:U32/Plain/null tls_us:U32/Plain/null "
        "outcome:U8/Plain"}},
      {"hold", "Hold", "A long-lived TLS connection with periodic heartbeats; records resets and lifetime.", "Line",
       "tls/fixed/fixed/hold/",
       {"heartbeat_s:Int=30[5..300]s", "port:Int=7444[1..65535]"},
       {"hold(Probe): ts:I64/Delta/TsProbe event:U8/Plain lifetime_ms:U32/Plain"}},
      {"icmp_echo", "ICMP echo", "Probe or Agent side ICMP echo to a target address.", "Target",
       "icmp/fixed/fixed/echo/",
       {"rate_hz:Int=1[1..20]Hz", "size:Int=64[44..1400]B"},
       {"msg(Probe): seq:U32/Delta size:U16/Plain t1:I64/Delta/TsLocal t4:I64/Delta/null/TsLocal"}},
  };

  const auto& all = Kinds::All();
  // Must stop the test on a mismatch, because the loop uses the same index for both lists. This
  // also makes the order of Kinds::All part of what is checked.
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const KindSpec& kind = *all[i];
    const KindRow& row = expected[i];
    SCOPED_TRACE(row.Id);
    EXPECT_EQ(kind.Id(), row.Id);
    EXPECT_EQ(kind.Title(), row.Title);
    EXPECT_EQ(kind.Description(), row.Description);
    EXPECT_EQ(NameOf(kind.Scopes()), row.Scopes);
    std::string blocks = kind.Blocks().Transport() + "/" + kind.Blocks().Pacer() + "/" + kind.Blocks().Payload() +
                         "/" + kind.Blocks().Behavior() + "/";
    for (const auto& s : kind.Blocks().Samplers()) blocks += s;
    EXPECT_EQ(blocks, row.Blocks);
    std::vector<std::string> params;
    for (const auto& p : kind.Params()) params.push_back(Describe(*p));
    EXPECT_EQ(params, row.Params);
    std::vector<std::string> streams;
    for (const auto& s : kind.Streams()) streams.push_back(Describe(*s));
    EXPECT_EQ(streams, row.Streams);
    // Compares pointers: Find has to return the very object that All lists, not an equal copy.
    EXPECT_EQ(Kinds::Find(row.Id), all[i]);
  }
}

TEST(KindsTest, FindAndStreamLookupAreExact) {
  // Lookup neither folds case nor trims, so a single trailing blank is enough to miss. A miss
  // gives a null pointer, which callers have to check before use.
  EXPECT_EQ(Kinds::Find("UDP_ECHO"), nullptr);
  EXPECT_EQ(Kinds::Find(""), nullptr);
  EXPECT_EQ(Kinds::Find("udp_echo "), nullptr);
  const auto udpEcho = Kinds::Find("udp_echo");
  // The stream "pkt" exists, but in udp_train; a kind finds only its own streams.
  EXPECT_EQ(udpEcho->Stream("pkt"), nullptr);
  EXPECT_EQ(udpEcho->Stream("MSG"), nullptr);
  EXPECT_EQ(udpEcho->Stream(""), nullptr);
  // Scopes combine: connect has both Line and Target, while icmp_echo has Target alone.
  EXPECT_TRUE(HasScope(Kinds::Find("connect")->Scopes(), Scope::Target));
  EXPECT_TRUE(HasScope(Kinds::Find("connect")->Scopes(), Scope::Line));
  EXPECT_FALSE(HasScope(Kinds::Find("icmp_echo")->Scopes(), Scope::Line));
}

TEST(KindsTest, SharedStreamsAreOneObject) {
  const auto echo = Kinds::Find("udp_echo")->Stream("msg");
  // These are pointer comparisons, so the kinds must share one StreamSpec object and not merely
  // have equal columns.
  EXPECT_EQ(Kinds::Find("tcp_echo")->Stream("msg"), echo);
  EXPECT_EQ(Kinds::Find("tcp_echo")->Stream("tcp_info"), Kinds::Find("tcp_bulk")->Stream("tcp_info"));
  // The same stream name does not mean the same stream. The ICMP "msg" has only seq, size, t1 and
  // t4, without the two agent timestamps of the echo stream.
  const auto icmp = Kinds::Find("icmp_echo")->Stream("msg");
  EXPECT_NE(icmp, echo);
  EXPECT_FALSE(*icmp == *echo);
  EXPECT_EQ(icmp->Columns().size(), 4u);
}

TEST(StreamSpecTest, ColumnsForEachStreamAndSide) {
  // Probe and Agent list the columns that ColumnsFor gives for that side, as joined by Names. An
  // empty text means the side supplies no columns.
  struct Row {
    std::string Kind, Stream, Probe, Agent;
  };
  // The key column appears on neither side: udp_echo has the key seq, so the probe supplies size,
  // t1 and t4 and the agent t2 and t3. A column without a role goes with the driver, which is why
  // size belongs to the agent in udp_train. In the union stream tcp_info both sides supply all
  // columns.
  const std::vector<Row> rows = {
      {"udp_echo", "msg", "size t1 t4", "t2 t3"},
      {"udp_train", "pkt", "t_recv", "size t_send"},
      {"udp_train", "step", "index mbps start_ts end_ts", ""},
      {"tcp_echo", "tcp_info",
       "ts side srtt_us rttvar_us cwnd retrans_total segs_out bytes_acked",
       "ts side srtt_us rttvar_us cwnd retrans_total segs_out bytes_acked"},
      {"tcp_bulk", "bytes", "ts conn bytes", ""},
      {"connect", "conn", "attempt ts tcp_us tls_us outcome", ""},
      {"hold", "hold", "ts event lifetime_ms", ""},
      // TsLocal belongs to the driver; no key, so "seq" is a value column.
      {"icmp_echo", "msg", "seq size t1 t4", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Kind + "/" + row.Stream);
    const auto stream = Kinds::Find(row.Kind)->Stream(row.Stream);
    // Ends the test here if the lookup fails, since the next lines dereference the stream.
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(Names(stream->ColumnsFor(Side::Probe)), row.Probe);
    EXPECT_EQ(Names(stream->ColumnsFor(Side::Agent)), row.Agent);
  }
}

TEST(StreamSpecTest, SideOfFollowsRolesThenTheDriver) {
  // One column for each role, with the agent as driver. Column a has no role and b is TsLocal, so
  // both follow the driver; c and d go to the side their role names. The agent therefore gets a, b
  // and d, and the probe only c.
  const StreamSpec agentDriven("s",
                               {{"a", ColumnType::U8, ColumnEnc::Plain, false, ColumnRole::None},
                                {"b", ColumnType::I64, ColumnEnc::Delta, false, ColumnRole::TsLocal},
                                {"c", ColumnType::I64, ColumnEnc::Delta, false, ColumnRole::TsProbe},
                                {"d", ColumnType::I64, ColumnEnc::Delta, false, ColumnRole::TsAgent}},
                               Side::Agent, "zz");
  EXPECT_EQ(Names(agentDriven.ColumnsFor(Side::Agent)), "a b d");
  EXPECT_EQ(Names(agentDriven.ColumnsFor(Side::Probe)), "c");
  // The key is compared exactly: "zz" excludes nothing here.
  EXPECT_EQ(agentDriven.SideOf(agentDriven.Columns()[1]), Side::Agent);
}

TEST(StreamSpecTest, Equality) {
  const ColumnSpec a{"seq", ColumnType::U32, ColumnEnc::Delta, false, ColumnRole::None};
  const ColumnSpec b{"seq", ColumnType::U32, ColumnEnc::Delta, false, ColumnRole::None};
  EXPECT_EQ(a, b);
  // The extra parentheses are needed: without them the preprocessor would split the braced list at
  // its commas into more macro arguments.
  EXPECT_NE(a, (ColumnSpec{"seq", ColumnType::U32, ColumnEnc::Plain, false, ColumnRole::None}));
  const StreamSpec s1("x", {a}, Side::Probe);
  const StreamSpec s2("x", {a}, Side::Probe);
  EXPECT_FALSE(s1 == s2);  // separate column lists
  const StreamSpec copy = s1;
  // A copy keeps the column list of its source, so it compares equal although it is a separate
  // object.
  EXPECT_TRUE(copy == s1);
  // The text is compared as a whole, so spacing, field order and the capital letter in False all
  // count.
  EXPECT_EQ(a.ToString(), "ColumnSpec { Name = seq, Type = U32, Enc = Delta, Nullable = False, Role = None }");
}

TEST(StreamSpecTest, HeaderTexts) {
  EXPECT_EQ(HeaderText(ColumnType::U8), "u8");
  EXPECT_EQ(HeaderText(ColumnType::U16), "u16");
  EXPECT_EQ(HeaderText(ColumnType::U32), "u32");
  EXPECT_EQ(HeaderText(ColumnType::U64), "u64");
  EXPECT_EQ(HeaderText(ColumnType::I32), "i32");
  EXPECT_EQ(HeaderText(ColumnType::I64), "i64");
  // A value outside the enum falls back to i64 and does not throw.
  EXPECT_EQ(HeaderText(static_cast<ColumnType>(9)), "i64");
  EXPECT_EQ(HeaderText(ColumnEnc::Plain), "plain");
  EXPECT_EQ(HeaderText(ColumnEnc::Delta), "delta");
  // No role means no text at all, not an empty one, so a caller has to handle the missing value.
  EXPECT_EQ(HeaderText(ColumnRole::None), std::nullopt);
  EXPECT_EQ(HeaderText(ColumnRole::TsProbe), "ts_probe");
  EXPECT_EQ(HeaderText(ColumnRole::TsAgent), "ts_agent");
  EXPECT_EQ(HeaderText(ColumnRole::TsLocal), "ts_local");
}

// Gives the budget of a kind for parameters written as a JSON object; those left out take their
// defaults. The kind must exist, as the lookup result is used unchecked. If the parameters do not
// resolve, the failure is recorded and -1 returned, which matches no expected budget and avoids
// reading absent values.
std::int64_t Budget(const std::string& kind, const std::string& params) {
  const auto spec = Kinds::Find(kind);
  // Has to stay in a named variable, because Resolve receives a pointer to the object inside it.
  const boost::json::value given = dravin::json::Parse(params);
  const ParamResolution r = ParamResolution::Resolve(spec->Params(), &given.as_object());
  EXPECT_TRUE(r.IsValid()) << kind << " " << params;
  return r.IsValid() ? spec->BudgetBitsPerSecond(*r.Values()) : -1;
}

TEST(KindsTest, Budgets) {
  struct Row {
    std::string Kind, Params;
    std::int64_t Bits;
  };
  // The default echo rows follow the same formula as the edge rows: udp_echo gives 10 * (64 * 8 +
  // 224) * 2 = 14720. For tcp_echo the upper size limit counts, not the lower or the mean: 20 *
  // (64 * 8 + 416) * 2 = 37120 with max at 64.
  const std::vector<Row> rows = {
      {"udp_echo", "{}", 14720},
      {"udp_train", "{}", 10000000},
      {"tcp_echo", "{}", 37120},
      {"tcp_bulk", "{}", 0},
      {"connect", "{}", 400},
      {"hold", "{}", 528},
      {"icmp_echo", "{}", 1472},
      // Edges of the ranges.
      {"udp_echo", R"({"rate_hz":200,"size":1400})", 200 * (1400 * 8 + 224) * 2},
      {"udp_echo", R"({"rate_hz":1,"size":44})", (44 * 8 + 224) * 2},
      {"udp_train", R"({"mbps":0.1})", 100000},
      {"udp_train", R"({"mbps":1000})", 1000000000},
      {"udp_train", R"({"mbps":2.5})", 2500000},
      {"udp_train", R"({"mbps":0.1000001})", 100000},  // truncated, not rounded
      {"tcp_echo", R"({"max":1400,"min":1400})", 20 * (1400 * 8 + 416) * 2},
      {"tcp_bulk", R"({"streams":16,"duration_s":120})", 0},
      {"connect", R"({"per_minute":1})", 66},  // 4000 / 60, truncated
      {"connect", R"({"per_minute":60})", 4000},
      {"hold", R"({"heartbeat_s":7})", 2280},
      {"hold", R"({"heartbeat_s":5})", 3200},
      {"hold", R"({"heartbeat_s":300})", 48},
      {"icmp_echo", R"({"rate_hz":20,"size":1400})", 20 * (1400 * 8 + 224) * 2},
  };
  // The hold values depend on where the division truncates: 2000 / 30 is 66, and 66 * 8 = 528,
  // whereas 16000 / 30 would give 533. In the same way 7 seconds give 285 * 8 = 2280. Changing the
  // order of these steps would break the rows that do not divide evenly.
  for (const Row& row : rows) EXPECT_EQ(Budget(row.Kind, row.Params), row.Bits) << row.Kind << " " << row.Params;
}

TEST(KindsTest, BudgetsReadTheirValuesByName) {
  // Values that no resolution gives still have a defined result.
  const auto hold = Kinds::Find("hold");
  // Zero and negative intervals give the result of one second, 2000 / 1 * 8 = 16000, so there is
  // no division by zero and no negative budget.
  EXPECT_EQ(hold->BudgetBitsPerSecond(ParamValues(boost::json::object{{"heartbeat_s", 0}})), 16000);
  EXPECT_EQ(hold->BudgetBitsPerSecond(ParamValues(boost::json::object{{"heartbeat_s", -4}})), 16000);
  // Defaults are filled in by the resolution, not by the budget. A value that is needed but absent
  // throws, even when another one, such as rate_hz below, is present.
  EXPECT_THROW((void)hold->BudgetBitsPerSecond(ParamValues()), dravin::InvalidOperationException);
  EXPECT_THROW((void)Kinds::Find("udp_echo")->BudgetBitsPerSecond(ParamValues(boost::json::object{{"rate_hz", 1}})),
               dravin::InvalidOperationException);
  // The product is far outside the range of a 64-bit integer, where a plain conversion from double
  // is undefined behaviour, so the result must stop at the maximum.
  EXPECT_EQ(Kinds::Find("udp_train")->BudgetBitsPerSecond(ParamValues(boost::json::object{{"mbps", 1e300}})),
            std::numeric_limits<std::int64_t>::max());
  // This kind needs no values for its budget, so an empty set gives zero and does not throw.
  EXPECT_EQ(Kinds::Find("tcp_bulk")->BudgetBitsPerSecond(ParamValues()), 0);
}

}  // namespace
}  // namespace varnel
