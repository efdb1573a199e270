/*
 * Pins the JSON text of the protocol records, both as written and as read back through
 * `VarnelJsonContext`. Table rows hold type-erased closures made by `Defaults` and `Rewrite`, so
 * records of many types share one loop and are compared as plain strings. `RoundTrip` covers
 * records with members set, and `Rewrite` turns a refused document into text starting with "!" so
 * that successes and failures fit one table. Later tests look at what text cannot show: the values
 * inside the records, the compile-time list of supported types, and the series name computed from
 * a chunk header.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "varnel/protocol/varnel_json_context.hpp"

namespace varnel {
namespace {

using Ctx = VarnelJsonContext;

// Erases the record type, so one table can hold a writer for each type. `T{}` is built when the
// closure is called, which means that constructing and writing happen inside the test's loop.
template <class T>
std::function<std::string()> Defaults() {
  // Value-initialization leaves each member at its own initializer, so the text shows the defaults
  // that a reader starts from as well.
  return [] { return Ctx::Write(T{}); };
}

// Compares whole texts, so the order of members is pinned along with their names and defaults. A
// member that starts as none does not appear at all: `HostSnapshot` shows only `at_utc_ms`.
TEST(RecordsJsonTest, EveryRecordAtItsDefaults) {
  struct Row {
    std::string Type;
    // Takes no argument because the closure makes its own record; the row needs to know nothing
    // about the type.
    std::function<std::string()> Write;
    std::string Json;
  };
  // An id without text is written as null, while the chunk id, being a UUID, is written as all
  // zeros. Empty maps and lists that are present appear as `{}` and `[]`, which differs from a
  // none, which is left out.
  const std::vector<Row> rows = {
      {"RawChunkHeader", Defaults<RawChunkHeader>(),
       R"({"chunk_id":"00000000-0000-0000-0000-000000000000","container_version":1,"kind":"","agent_id":null,)"
       R"("params":{},"port":0,"start_utc_ms":0,"duration_ms":0,"partial":false,)"
       R"("clock":{"agent_mono_us":0,"utc_ms":0,"probe_offset_us":0,"probe_drift_ppb":0},"streams":[],)"
       R"("ip_version":"ipv4"})"},
      {"StreamHeader", Defaults<StreamHeader>(), R"({"name":"","count":0,"columns":[]})"},
      {"ColumnHeader", Defaults<ColumnHeader>(), R"({"name":"","type":"","enc":"plain","nullable":false})"},
      {"ChunkClock", Defaults<ChunkClock>(), R"({"agent_mono_us":0,"utc_ms":0,"probe_offset_us":0,"probe_drift_ppb":0})"},
      {"ProbeAgentList", Defaults<ProbeAgentList>(), R"({"version":0,"agents":[]})"},
      {"AgentEndpoint", Defaults<AgentEndpoint>(),
       R"({"agent_id":null,"name":"","host":"","tcp_port":0,"udp_ports":[],"public_key":""})"},
      {"LineTaskSet", Defaults<LineTaskSet>(), R"({"version":0,"tasks":[],"udp_ports":[],"tcp_ports":[]})"},
      {"LineTask", Defaults<LineTask>(), R"({"id":null,"kind":"","params":{},"stream_id":0,"port":0})"},
      {"TaskSet", Defaults<TaskSet>(), R"({"version":0,"tasks":[],"peers":[]})"},
      {"TaskSpec", Defaults<TaskSpec>(),
       R"({"id":null,"scope":"line","kind":"","params":{},"schedule":"continuous","enabled":true})"},
      {"PeerSpec", Defaults<PeerSpec>(), R"({"probe_id":null,"pubkey":""})"},
      {"TestPhaseStartParams", Defaults<TestPhaseStartParams>(),
       R"({"test_id":null,"phase":0,"kind":"","params":{},"stream_id":0,"duration_s":0,"port":0})"},
      {"TestPhaseStartResult", Defaults<TestPhaseStartResult>(), R"({"accepted":false})"},
      {"TestPhaseEndParams", Defaults<TestPhaseEndParams>(),
       R"({"test_id":null,"phase":0,"stream_id":0,"sent_count":0})"},
      {"TestPhaseEndResult", Defaults<TestPhaseEndResult>(), R"({"fragments":0})"},
      {"TestAbortParams", Defaults<TestAbortParams>(), R"({"test_id":null})"},
      {"ClockParams", Defaults<ClockParams>(), R"({"probe_mono_us":0})"},
      {"ClockResult", Defaults<ClockResult>(), R"({"agent_mono_us":0})"},
      {"TestPhase", Defaults<TestPhase>(), R"({"kind":"","params":{},"duration_s":0})"},
      {"TestRunParams", Defaults<TestRunParams>(),
       R"({"ip_version":"ipv4","test_id":null,"probe_id":null,"plan":"","phases":[]})"},
      {"TestRunResult", Defaults<TestRunResult>(), R"({"accepted":false})"},
      {"TestCancelParams", Defaults<TestCancelParams>(), R"({"test_id":null})"},
      {"TestStatusParams", Defaults<TestStatusParams>(), R"({"test_id":null,"status":""})"},
      {"ProbeHelloMeta", Defaults<ProbeHelloMeta>(), R"({})"},
      {"ProbeHeartbeatExtra", Defaults<ProbeHeartbeatExtra>(), R"({})"},
      {"Ipv6Diagnostic", Defaults<Ipv6Diagnostic>(),
       R"({"socket_supported":false,"network_scope":"unknown","state":"unknown"})"},
      {"PlatformInfo", Defaults<PlatformInfo>(), R"({"os":"other"})"},
      {"UpdateStatus", Defaults<UpdateStatus>(), R"({"state":"","at":0})"},
      {"UpdateAvailable", Defaults<UpdateAvailable>(), R"({"seq":0})"},
      {"UpdateOfferParams", Defaults<UpdateOfferParams>(), R"({"manifest":"","signature":""})"},
      {"ScheduleParams", Defaults<ScheduleParams>(), R"({})"},
      {"AgentHelloMeta", Defaults<AgentHelloMeta>(), R"({"ipv6_supported":false})"},
      {"AgentHeartbeatExtra", Defaults<AgentHeartbeatExtra>(),
       R"({"sessions":0,"probes":[],"pps_in":0,"pps_out":0,"dropped_invalid":0,"dropped_rate_limited":0,)"
       R"("queue_bytes":0})"},
      {"ConnectedProbe", Defaults<ConnectedProbe>(), R"({"ip_version":"ipv4","id":null,"since_utc_ms":0})"},
      {"AgentEventParams", Defaults<AgentEventParams>(), R"({"kind":"","at_utc_ms":0})"},
      {"HostSnapshot", Defaults<HostSnapshot>(), R"({"at_utc_ms":0})"},
      {"AgentEnrollMeta", Defaults<AgentEnrollMeta>(), R"({"probe_tcp_port":7443,"probe_udp_ports":[7443],"kinds":[]})"},
      {"LocalLimits", Defaults<LocalLimits>(),
       R"({"max_total_mbps":0,"max_total_pps":0,"allowed_target_cidrs":[],"max_concurrent_tests":1})"},
      {"ProbeDisconnectParams", Defaults<ProbeDisconnectParams>(), R"({"probe_id":null})"},
      {"SignedStatementDto", Defaults<dravin::SignedStatementDto>(),
       R"({"statement":"","credential_id":"","authenticator_data":"","client_data_json":"","signature":""})"},
  };
  // Ties the table to the context's own list of record types: adding a type there without a row
  // here fails. Only the numbers are compared, so keep one row for each type. Being an EXPECT, a
  // mismatch still lets the rows run.
  EXPECT_EQ(rows.size(), std::tuple_size_v<VarnelJsonRecordTypes>);
  for (const Row& row : rows) EXPECT_EQ(row.Write(), row.Json) << row.Type;
}

// Writes, reads back and writes again: the text must not change.
template <class T>
std::string RoundTrip(const T& value) {
  // Comparing texts instead of records means that T needs no equality operator. A member that the
  // reader drops or alters shows up as a difference in the second text.
  const std::string once = Ctx::Write(value);
  EXPECT_EQ(Ctx::Write(Ctx::Read<T>(once)), once);
  // The first text goes back to the caller, which compares it with a literal. Without that, a
  // wrong name used alike by writer and reader would pass.
  return once;
}

// Sets each optional member, so that the full order of members is visible. The order of the
// assignments has no effect on the text: `IpVersion` is set first here but written last.
TEST(RecordsJsonTest, ChunkHeaderWithEveryMemberSet) {
  RawChunkHeader h;
  h.IpVersion = "ipv6";
  h.ChunkId = ChunkId::Parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
  h.ContainerVersion = 1;
  h.Kind = "udp_echo";
  h.TaskId = TaskId("line-1");
  h.TestId = TestId("T-9");
  h.Phase = 2;
  h.AgentId = dravin::NodeId("agent-7");
  h.ProbeId = ProbeId("probe-3");
  h.Target = "192.0.2.1";
  // The expected text lists these keys in the order given here, since a Boost.JSON object keeps
  // insertion order and the writer does not sort.
  h.Params = boost::json::object{{"rate_hz", 10}, {"size", 64}, {"port", 7443}};
  h.Port = 7443;
  h.Direction = "rev";
  h.StartUtcMs = 1720000000123;
  h.DurationMs = 10000;
  h.Partial = true;
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so this catches
  // integers passing through floating point. The lowest 64-bit value is spelled as a subtraction
  // because 9223372036854775808 does not fit a signed 64-bit literal.
  h.Clock = ChunkClock{9007199254740993, 1720000000000, -9223372036854775807 - 1, 42};
  StreamHeader stream;
  stream.Name = "msg";
  stream.Count = 3;
  ColumnHeader column;
  column.Name = "t2";
  column.Type = "i64";
  column.Enc = "delta";
  column.Nullable = true;
  column.Role = "ts_agent";
  stream.Columns = std::vector<ColumnHeader>{column};
  h.Streams = std::vector<StreamHeader>{stream};
  EXPECT_EQ(RoundTrip(h),
            R"({"chunk_id":"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b","container_version":1,"kind":"udp_echo",)"
            R"("task_id":"line-1","test_id":"T-9","phase":2,"agent_id":"agent-7","probe_id":"probe-3",)"
            R"("target":"192.0.2.1","params":{"rate_hz":10,"size":64,"port":7443},"port":7443,"direction":"rev",)"
            R"("start_utc_ms":1720000000123,"duration_ms":10000,"partial":true,)"
            R"("clock":{"agent_mono_us":9007199254740993,"utc_ms":1720000000000,)"
            R"("probe_offset_us":-9223372036854775808,"probe_drift_ppb":42},)"
            R"("streams":[{"name":"msg","count":3,"columns":[{"name":"t2","type":"i64","enc":"delta",)"
            R"("nullable":true,"role":"ts_agent"}]}],"ip_version":"ipv6"})");

  // An optional id that is present without text is written as null, which
  // then reads as absent.
  h.TestId = TestId();
  // Searching together with the following member shows that the null stands in the place of
  // `test_id`, not merely somewhere in the text.
  EXPECT_NE(Ctx::Write(h).find(R"("test_id":null,"phase":2)"), std::string::npos);
  // `RoundTrip` cannot be used for this header: the first text has `"test_id":null`, the read
  // gives a none, and the second text would leave the member out.
  EXPECT_FALSE(Ctx::Read<RawChunkHeader>(Ctx::Write(h)).TestId.has_value());

  // Nones are left out, whatever the member. The id without text is written
  // as null, which a reader refuses: such a header does not read back.
  RawChunkHeader bare;
  // These five members hold values by default, as the table of defaults shows, so they have to be
  // cleared by hand. The other optional members, such as `TaskId` and `Target`, already start as
  // none.
  bare.Kind.reset();
  bare.Params.reset();
  bare.Clock.reset();
  bare.Streams.reset();
  bare.IpVersion.reset();
  EXPECT_EQ(Ctx::Write(bare),
            R"({"chunk_id":"00000000-0000-0000-0000-000000000000","container_version":1,"agent_id":null,"port":0,)"
            R"("start_utc_ms":0,"duration_ms":0,"partial":false})");
}

// Here the address family comes before the id, unlike in the chunk header, where it is last. Each
// text is also read back by `RoundTrip`, so the records use ids with text; a null id would be
// refused on reading.
TEST(RecordsJsonTest, RecordsThatLeadWithTheirAddressFamily) {
  ConnectedProbe probe;
  probe.IpVersion = "ipv6";
  probe.Id = ProbeId("p");
  probe.Version = "0.3.2";
  probe.Remote = "[2001:db8::1]:5000";
  probe.SinceUtcMs = 1;
  EXPECT_EQ(RoundTrip(probe),
            R"({"ip_version":"ipv6","id":"p","version":"0.3.2","remote":"[2001:db8::1]:5000","since_utc_ms":1})");

  AgentEndpoint endpoint;
  // The endpoint has no `ip_version`; its leading member is `ipv6_host`, which is absent from the
  // text unless it is set.
  endpoint.Ipv6Host = "agent.example";
  endpoint.AgentId = dravin::NodeId("a");
  endpoint.UdpPorts = std::vector<std::int32_t>{7443, 7444};
  EXPECT_EQ(RoundTrip(endpoint),
            R"({"ipv6_host":"agent.example","agent_id":"a","name":"","host":"","tcp_port":0,)"
            R"("udp_ports":[7443,7444],"public_key":""})");

  AgentHelloMeta hello;
  // A none inside a list has to be written as null, because leaving it out would shift the
  // elements after it. Only members of an object are left out when they are none.
  hello.Owners = TextList{"cred-1", std::nullopt};
  // Assigning a default record makes the member present, so its own defaults are written too. It
  // must come before `Listening` is set, since the arrow needs a value to point at.
  hello.Ipv6 = Ipv6Diagnostic{};
  hello.Ipv6->Listening = true;
  hello.ProbeTcpPort = 7444;
  hello.LocalLimits = LocalLimits{};
  // The fraction survives as 2.5, while a whole number in the same member is written without a
  // decimal point, as the default 0 shows.
  hello.LocalLimits->MaxTotalMbps = 2.5;
  EXPECT_EQ(RoundTrip(hello),
            R"({"owners":["cred-1",null],"ipv6":{"socket_supported":false,"listening":true,)"
            R"("network_scope":"unknown","state":"unknown"},"ipv6_supported":false,"probe_tcp_port":7444,)"
            R"("local_limits":{"max_total_mbps":2.5,"max_total_pps":0,"allowed_target_cidrs":[],)"
            R"("max_concurrent_tests":1}})");

  // Only the measurements that were set are written, in the record's order. The time stands last
  // and is present even when it is 0.
  HostSnapshot snapshot;
  snapshot.CpuPercent = 12.5;
  snapshot.NetLinkMbps = 1000;
  snapshot.AtUtcMs = 5;
  EXPECT_EQ(RoundTrip(snapshot), R"({"cpu_percent":12.5,"net_link_mbps":1000,"at_utc_ms":5})");
}

// Reads `json` as T and writes it back; "!" and the error text on failure.
template <class T>
std::function<std::string(const std::string&)> Rewrite() {
  // Captures nothing: the record type is fixed by the template argument, so the closure can be
  // copied into as many rows as need it.
  return [](const std::string& json) {
    try {
      // Reading and writing share the try block, so a failure in either gives a "!" text. The
      // written text shows how the reader filled the record, including the defaults of members
      // that were not given.
      return Ctx::Write(Ctx::Read<T>(json));
    } catch (const dravin::JsonException& e) {
      // No JSON text starts with "!", so a failure cannot be mistaken for output. Only
      // `JsonException` is turned into text; another exception type escapes and fails the test.
      return "!" + std::string(e.what());
    }
  };
}

// Pins how null differs from a missing member. A missing member keeps its default. Null clears
// optional members, maps, lists, texts and nested records to none, but is refused for plain
// integers, plain booleans and required ids. So `{"params":null}` loses `params` when written
// back, while `{}` gives `"params":{}`.
TEST(RecordsJsonTest, StrictReading) {
  struct Row {
    std::string Label;
    // Shares its name with the function template above; inside the struct the name means this
    // member, and the closures below are made by the template.
    std::function<std::string(const std::string&)> Rewrite;
    std::string Json;
    // The text written back, or "!" and the start of the error text, or "!"
    // alone for any failure.
    std::string Expected;
  };
  // Readers used by several rows are made once here. Types needed by fewer rows call `Rewrite` in
  // the row itself.
  const auto task = Rewrite<LineTask>();
  const auto taskSet = Rewrite<LineTaskSet>();
  const auto endpoint = Rewrite<AgentEndpoint>();
  const auto phase = Rewrite<TestPhaseStartParams>();
  const auto clock = Rewrite<ClockParams>();
  // The end of a `LineTask` text after `kind`, with its closing brace. Rows put their own start
  // before it: for a null kind, `{"id":null,` plus this tail gives a text without the `kind`
  // member.
  const std::string taskTail = R"("params":{},"stream_id":0,"port":0})";
  // The number rows sit on the edges: 4294967295 is the top of 32 unsigned bits and 2147483648 is
  // one above the top of 32 signed bits. In the nesting rows the outer object counts as a level,
  // so 63 arrays make 64 levels and are read, while 64 arrays make 65 and are refused, even though
  // the member is unknown. 0.10000000000000001 is the same double as 0.1, so the shorter form
  // comes back.
  const std::vector<Row> rows = {
      // Integer forms and widths.
      {"u32 at its top", task, R"({"stream_id":4294967295})",
       R"({"id":null,"kind":"","params":{},"stream_id":4294967295,"port":0})"},
      {"u32 negative", task, R"({"stream_id":-1})", "!"},
      {"u32 beyond 32 bits", task, R"({"stream_id":4294967296})", "!"},
      {"out-of-range value fails the whole document", taskSet, R"({"version":3,"tasks":[{"stream_id":-1}]})", "!"},
      {"i32 beyond its width", endpoint, R"({"tcp_port":2147483648})", "!"},
      {"i32 at its bottom", endpoint, R"({"tcp_port":-2147483648})",
       R"({"agent_id":null,"name":"","host":"","tcp_port":-2147483648,"udp_ports":[],"public_key":""})"},
      {"integer as a string", endpoint, R"({"tcp_port":"7444"})", "!"},
      {"integer with a fraction", endpoint, R"({"tcp_port":7444.0})", "!"},
      {"integer with an exponent", endpoint, R"({"tcp_port":7e3})", "!"},
      {"integer as null", endpoint, R"({"tcp_port":null})", "!"},
      {"i64 beyond 2^53 stays exact", clock, R"({"probe_mono_us":9007199254740993})",
       R"({"probe_mono_us":9007199254740993})"},
      {"i64 at its bottom", clock, R"({"probe_mono_us":-9223372036854775808})",
       R"({"probe_mono_us":-9223372036854775808})"},
      {"i64 beyond its top", clock, R"({"probe_mono_us":9223372036854775808})", "!"},
      {"list of integers with a null", endpoint, R"({"udp_ports":[1,null]})", "!"},
      {"list of integers with a string", taskSet, R"({"tcp_ports":["1"]})", "!"},
      // Identifiers.
      {"missing id reads as an id without text", phase, R"({"phase":1})",
       R"({"test_id":null,"phase":1,"kind":"","params":{},"stream_id":0,"duration_s":0,"port":0})"},
      {"null id", phase, R"({"test_id":null})", "!id must be a string"},
      {"id as a number", phase, R"({"test_id":5})", "!expected a string"},
      {"empty id text is kept", task, R"({"id":""})", R"({"id":"","kind":"",)" + taskTail},
      {"null node id", endpoint, R"({"agent_id":null})", "!id must be a string"},
      {"null chunk id", Rewrite<RawChunkHeader>(), R"({"chunk_id":null})", "!id must be a string"},
      {"chunk id that is no UUID", Rewrite<RawChunkHeader>(), R"({"chunk_id":"0190a1b2"})", "!not a UUID"},
      {"optional id null clears it", Rewrite<RawChunkHeader>(), R"({"task_id":null,"kind":null,"params":null,)"
       R"("clock":null,"streams":null,"ip_version":null})",
       R"({"chunk_id":"00000000-0000-0000-0000-000000000000","container_version":1,"agent_id":null,"port":0,)"
       R"("start_utc_ms":0,"duration_ms":0,"partial":false})"},
      // Maps, lists, texts and records given as null or left out.
      {"missing map keeps the empty default", task, R"({"kind":"hold"})", R"({"id":null,"kind":"hold",)" + taskTail},
      {"null map reads as none", task, R"({"params":null})", R"({"id":null,"kind":"","stream_id":0,"port":0})"},
      {"map values are kept verbatim", task, R"({"params":{"b":null,"a":[1.5,"x"],"c":{"d":true}}})",
       R"({"id":null,"kind":"","params":{"b":null,"a":[1.5,"x"],"c":{"d":true}},"stream_id":0,"port":0})"},
      {"map as an array", task, R"({"params":[]})", "!"},
      {"null list reads as none", Rewrite<ProbeAgentList>(), R"({"agents":null,"trust_chain":null})",
       R"({"version":0})"},
      {"empty document", Rewrite<ProbeAgentList>(), R"({})", R"({"version":0,"agents":[]})"},
      {"null text reads as none", task, R"({"kind":null})", R"({"id":null,)" + taskTail},
      {"text as a number", task, R"({"kind":5})", "!"},
      {"null boolean", Rewrite<TestPhaseStartResult>(), R"({"accepted":null})", "!"},
      {"boolean as a number", Rewrite<TestPhaseStartResult>(), R"({"accepted":1})", "!"},
      {"null record reads as none", Rewrite<UpdateStatus>(), R"({"available":null,"at":3})",
       R"({"state":"","at":3})"},
      {"null optional boolean clears it", Rewrite<Ipv6Diagnostic>(), R"({"listening":null})",
       R"({"socket_supported":false,"network_scope":"unknown","state":"unknown"})"},
      {"null optional integer clears it", Rewrite<TestStatusParams>(), R"({"phase":null,"error_code":"x"})",
       R"({"test_id":null,"status":"","error_code":"x"})"},
      {"null element of a text list is none", Rewrite<ProbeHelloMeta>(), R"({"owners":["a",null,""]})",
       R"({"owners":["a",null,""]})"},
      {"null element of a record list is a default record", Rewrite<TestRunParams>(), R"({"phases":[null]})",
       R"({"ip_version":"ipv4","test_id":null,"probe_id":null,"plan":"","phases":[{"kind":"","params":{},)"
       R"("duration_s":0}]})"},
      {"trust chain statements leave nones out", Rewrite<ProbeAgentList>(),
       R"({"trust_chain":[{"statement":"s","signature":null}]})",
       R"({"version":0,"agents":[],"trust_chain":[{"statement":"s","credential_id":"","authenticator_data":"",)"
       R"("client_data_json":""}]})"},
      // Floats.
      {"float from an integer", Rewrite<LocalLimits>(), R"({"max_total_mbps":10})",
       R"({"max_total_mbps":10,"max_total_pps":0,"allowed_target_cidrs":[],"max_concurrent_tests":1})"},
      {"float shortest form", Rewrite<HostSnapshot>(), R"({"cpu_percent":0.10000000000000001})",
       R"({"cpu_percent":0.1,"at_utc_ms":0})"},
      {"float beyond a double", Rewrite<LocalLimits>(), R"({"max_total_mbps":1e400})", "!"},
      {"float as a string", Rewrite<HostSnapshot>(), R"({"cpu_percent":"1"})", "!"},
      // Members: unknown, differently cased, repeated.
      {"unknown member with a nested value", endpoint, R"({"extra":{"deep":[{"x":1}]},"tcp_port":1})",
       R"({"agent_id":null,"name":"","host":"","tcp_port":1,"udp_ports":[],"public_key":""})"},
      {"member name in another case is unknown", endpoint, R"({"Tcp_port":7444,"TCP_PORT":1})",
       R"({"agent_id":null,"name":"","host":"","tcp_port":0,"udp_ports":[],"public_key":""})"},
      {"later duplicate wins and a list is replaced", taskSet,
       R"({"tasks":[{"kind":"a"},{"kind":"b"}],"version":1,"tasks":[{"kind":"c"}],"version":2})",
       R"({"version":2,"tasks":[{"id":null,"kind":"c",)" + taskTail + R"(],"udp_ports":[],"tcp_ports":[]})"},
      // Documents.
      {"not an object", endpoint, R"([])", "!"},
      {"a comment", endpoint, R"({/* c */"tcp_port":1})", "!"},
      {"a trailing comma", endpoint, R"({"tcp_port":1,})", "!"},
      {"trailing data", endpoint, R"({"tcp_port":1} {})", "!"},
      {"nesting of 64 levels", endpoint,
       R"({"x":)" + std::string(63, '[') + std::string(63, ']') + "}",
       R"({"agent_id":null,"name":"","host":"","tcp_port":0,"udp_ports":[],"public_key":""})"},
      {"nesting deeper than 64 levels", endpoint, R"({"x":)" + std::string(64, '[') + std::string(64, ']') + "}",
       "!"},
      {"escaped text is read and non-ASCII written escaped", task, R"({"kind":"h\u00f6ld\/\n"})",
       R"({"id":null,"kind":"h\u00F6ld/\n",)" + taskTail},
  };
  for (const Row& row : rows) {
    const std::string got = row.Rewrite(row.Json);
    // The expectation is matched as a prefix, "!" included. A lone "!" therefore accepts any error
    // text but still fails when the document is read, while "!not a UUID" also pins the start of
    // the message.
    if (row.Expected.starts_with("!")) {
      EXPECT_TRUE(got.starts_with(row.Expected)) << row.Label << ": got " << got;
    } else {
      // A successful read is compared in full, so a stray change to another member is noticed as
      // well.
      EXPECT_EQ(got, row.Expected) << row.Label;
    }
  }
}

// Looks at the members themselves, because the written text cannot show which C++ value or which
// JSON number kind the reader stored.
TEST(RecordsJsonTest, ReadsIntoTheRecordsOwnTypes) {
  const auto phase = Ctx::Read<TestPhaseStartParams>(
      R"({"test_id":"T","phase":3,"kind":"udp_train","params":{"mbps":2.5},"stream_id":4294967295,"port":7443})");
  EXPECT_EQ(phase.TestId, TestId("T"));
  EXPECT_EQ(phase.StreamId, 4294967295u);
  // An ASSERT, since the next line dereferences the map and must not run without one.
  ASSERT_TRUE(phase.Params.has_value());
  // `as_double` throws unless the value is stored as a double, so this checks the stored kind as
  // well as the number.
  EXPECT_EQ(phase.Params->at("mbps").as_double(), 2.5);

  // Null gives no map at all, whereas the empty document on the next check gives a map that is
  // present and empty. Code that dereferences `Params` has to allow for the first case.
  const auto empty = Ctx::Read<TestPhaseStartParams>(R"({"params":null})");
  EXPECT_FALSE(empty.Params.has_value());
  EXPECT_TRUE(Ctx::Read<TestPhaseStartParams>("{}").Params->empty());

  // The two lists start differently: `Agents` is present and empty, `TrustChain` is none. That is
  // why only `agents` appears in the default text.
  const auto list = Ctx::Read<ProbeAgentList>("{}");
  EXPECT_EQ(list.Version, 0);
  EXPECT_TRUE(list.Agents->empty());
  EXPECT_FALSE(list.TrustChain.has_value());

  // The unknown member after the null is skipped without disturbing the members already read.
  const auto status = Ctx::Read<UpdateStatus>(R"({"state":"idle","available":null,"unknown":1})");
  EXPECT_FALSE(status.Available.has_value());
  EXPECT_EQ(status.State, "idle");

  EXPECT_FALSE(Ctx::Read<ScheduleParams>("{}").RestartAt.has_value());
}

// JSON has no notation for infinity or NaN, so the writer throws instead of producing text that no
// reader would accept. One case uses a plain member and the other an optional one.
TEST(RecordsJsonTest, NotFiniteNumbersCannotBeWritten) {
  LocalLimits limits;
  limits.MaxTotalMbps = std::numeric_limits<double>::infinity();
  EXPECT_THROW((void)Ctx::Write(limits), dravin::JsonException);
  HostSnapshot snapshot;
  snapshot.CpuPercent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW((void)Ctx::Write(snapshot), dravin::JsonException);
}

// Covers the ways into the context other than reading and writing a record as a string: bytes,
// JSON values, type descriptions, and lists or optionals as the whole document.
TEST(RecordsJsonTest, ContextEntryPoints) {
  // The count covers lists, optionals and the like as well as records. Changing the set of
  // supported types stops the build here until the number is updated.
  static_assert(VarnelJsonContext::kTypeCount == 71);
  static_assert(VarnelJsonType<RawChunkHeader> && VarnelJsonType<std::vector<LineTask>> &&
                VarnelJsonType<std::optional<TestId>> && VarnelJsonType<boost::json::object>);
  // Support is given for each exact type: `RawChunkHeader` is accepted, but a vector of it is not,
  // and an optional `TestId` is accepted where an optional `ChunkId` is not.
  static_assert(!VarnelJsonType<std::vector<RawChunkHeader>> && !VarnelJsonType<std::optional<ChunkId>> &&
                !VarnelJsonType<float>);

  // The number is 2^63 - 1, the top of a signed 64-bit integer, so the reading of bytes is checked
  // at full width too.
  const std::string text = R"({"agent_mono_us":9223372036854775807})";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(Ctx::Read<ClockResult>(std::span<const std::uint8_t>(bytes)).AgentMonoUs,
            std::numeric_limits<std::int64_t>::max());

  // All members of this record start as none, so setting one must give an object with exactly one
  // entry.
  ProbeHeartbeatExtra extra;
  extra.Ipv6 = Ipv6Diagnostic{};
  const boost::json::value value = Ctx::ToValue(extra);
  EXPECT_EQ(value.as_object().size(), 1u);
  EXPECT_TRUE(value.as_object().contains("ipv6"));
  // "unknown" is the default state of the nested record, carried through the JSON value and back
  // without any text in between.
  EXPECT_EQ(Ctx::FromValue<ProbeHeartbeatExtra>(value).Ipv6->State, "unknown");

  // The descriptions that routers take.
  EXPECT_FALSE(Ctx::GetTypeInfo<float>().has_value());
  const auto info = Ctx::GetTypeInfo<TestStatusParams>();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Write(TestStatusParams{}), R"({"test_id":null,"status":""})");
  // The context also has a member for each of these records, named after it, with the same `Write`
  // and `Read` as the description looked up by type.
  EXPECT_EQ(Ctx::TestPhaseStartResult.Write(TestPhaseStartResult{true}), R"({"accepted":true})");
  EXPECT_EQ(Ctx::ClockResult.Read(R"({"agent_mono_us":-1})").AgentMonoUs, -1);

  EXPECT_EQ(Ctx::Write(std::vector<std::int32_t>{1, -2}), "[1,-2]");
  // As a whole document a none has to be written as something, so it becomes null, just like the
  // present id without text on the next check. The two cannot be told apart afterwards.
  EXPECT_EQ(Ctx::Write(std::optional<TaskId>()), "null");
  EXPECT_EQ(Ctx::Write(std::optional<TaskId>(TaskId())), "null");
  EXPECT_EQ(Ctx::Read<std::optional<std::int64_t>>("null"), std::nullopt);
}

// A header belongs to a target series only when it has both a task and a target; otherwise it
// belongs to the line of its probe. An IPv6 line gets a suffix, so `p1` gives `line:p1:ipv6`, but
// a target series does not: task `t` gives `target:t` for IPv6 too.
TEST(RawChunkHeaderTest, Series) {
  struct Row {
    std::string Label;
    // Changes a fresh default header, so a row names only the members that matter to it.
    std::function<void(RawChunkHeader&)> Set;
    std::string Series;
  };
  const std::vector<Row> rows = {
      {"defaults", [](RawChunkHeader&) {}, "line:"},
      {"line of a probe", [](RawChunkHeader& h) { h.ProbeId = ProbeId("p1"); }, "line:p1"},
      {"IPv6 line", [](RawChunkHeader& h) { h.ProbeId = ProbeId("p1"); h.IpVersion = "ipv6"; }, "line:p1:ipv6"},
      {"address family compared exactly", [](RawChunkHeader& h) { h.IpVersion = "IPv6"; }, "line:"},
      {"task without target is a line", [](RawChunkHeader& h) { h.TaskId = TaskId("t"); h.ProbeId = ProbeId("p"); },
       "line:p"},
      {"target task", [](RawChunkHeader& h) { h.TaskId = TaskId("t"); h.Target = "192.0.2.1"; h.IpVersion = "ipv6"; },
       "target:t"},
      {"target without task is a line", [](RawChunkHeader& h) { h.Target = "192.0.2.1"; }, "line:"},
  };
  for (const Row& row : rows) {
    RawChunkHeader h;
    row.Set(h);
    EXPECT_EQ(h.Series(), row.Series) << row.Label;
    // The series is computed from other members and must not become part of the stored header.
    EXPECT_EQ(Ctx::Write(h).find("series"), std::string::npos);
  }
}

}  // namespace
}  // namespace varnel
