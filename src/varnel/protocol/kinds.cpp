/*
 * Builds the catalogue of measurement kinds and answers lookups by id. Small factory helpers turn
 * name constants and literals into owned, immutable parameter, stream and kind specs; one builder
 * function creates the streams first and then lists the kinds that refer to them. Each kind also
 * carries a plain function that derives its expected bandwidth from resolved parameter values. The
 * builder runs once, on the first request for the list, and a lookup scans that same list. A
 * kind's parameter list and its budget function belong together, because the function reads its
 * values by parameter name.
 */
#include "varnel/protocol/kinds.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace varnel {

namespace {

namespace p = param_names;
namespace s = stream_names;

constexpr std::string_view kUnitHz = "Hz";
constexpr std::string_view kUnitBytes = "B";
constexpr std::string_view kUnitSeconds = "s";
constexpr std::string_view kUnitMs = "ms";
constexpr std::string_view kUnitMbps = "Mbit/s";

constexpr std::string_view kTransportUdp = "udp";
constexpr std::string_view kTransportTcp = "tcp";
constexpr std::string_view kTransportTls = "tls";
constexpr std::string_view kTransportIcmp = "icmp";
// Serves as both a pacer word and a payload word, so changing it alters both meanings.
constexpr std::string_view kFixed = "fixed";
constexpr std::string_view kLadder = "ladder";
constexpr std::string_view kUniform = "uniform";
constexpr std::string_view kEcho = "echo";
constexpr std::string_view kSink = "sink";
constexpr std::string_view kSource = "source";
constexpr std::string_view kConnectBehavior = "connect";
constexpr std::string_view kHoldBehavior = "hold";

using U = std::uint64_t;

// Budgets use 64-bit two's-complement arithmetic; wrapping keeps values
// that no resolution would give from being undefined behaviour.
std::int64_t Mul(std::int64_t a, std::int64_t b) { return static_cast<std::int64_t>(static_cast<U>(a) * static_cast<U>(b)); }
std::int64_t Add(std::int64_t a, std::int64_t b) { return static_cast<std::int64_t>(static_cast<U>(a) + static_cast<U>(b)); }

// rate × (size × 8 + overhead) × 2: both directions, with the per-packet
// header overhead in bits.
std::int64_t EchoBudget(const ParamValues& v, std::string_view sizeName, std::int64_t overheadBits) {
  // With a rate of 10, a size of 64 and 224 overhead bits: 64 × 8 + 224 = 736 bits per packet, ×
  // 10 = 7360 per second one way, × 2 = 14720.
  return Mul(Mul(v.GetInt(p::RateHz), Add(Mul(v.GetInt(sizeName), 8), overheadBits)), 2);
}

// 224 bits are 28 bytes per packet. At the top of the declared ranges, 200 packets of 1400 bytes a
// second, this gives 200 × 11424 × 2 = 4569600 bit/s.
std::int64_t UdpEchoBudget(const ParamValues& v) { return EchoBudget(v, p::Size, 224); }

// The rate is itself a parameter, so packet size and duration do not enter the result: 10.0 Mbit/s
// gives 10000000.
std::int64_t UdpTrainBudget(const ParamValues& v) {
  // The product is a double and may lie outside the 64-bit range, where a direct conversion would
  // be undefined; the range checks therefore come before the cast.
  const double bits = std::trunc(v.GetNumber(p::Mbps) * 1'000'000.0);
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (bits >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, unlike the upper check: -2^63 is itself a valid 64-bit value and can go through
  // the cast.
  if (bits < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(bits);
}

// Counts every message at the upper size bound, so "min" has no influence. The defaults give 20 ×
// (64 × 8 + 416) × 2 = 37120.
std::int64_t TcpEchoBudget(const ParamValues& v) { return EchoBudget(v, p::Max, 416); }

// This kind has no rate parameter to compute from; the result is zero whatever the stream count or
// duration.
std::int64_t TcpBulkBudget(const ParamValues&) { return 0; }

// Multiplies before dividing to lose less to integer truncation: 6 per minute gives 24000 / 60 =
// 400, whereas 4000 / 60 first would give 66 × 6 = 396.
std::int64_t ConnectBudget(const ParamValues& v) { return Mul(v.GetInt(p::PerMinute), 4000) / 60; }

std::int64_t HoldBudget(const ParamValues& v) {
  // The lower bound of 1 prevents a division by zero. The division truncates before the factor 8
  // is applied: an interval of 30 gives 66 × 8 = 528.
  return Mul(2000 / std::max<std::int64_t>(1, v.GetInt(p::HeartbeatS)), 8);
}

std::int64_t IcmpEchoBudget(const ParamValues& v) { return EchoBudget(v, p::Size, 224); }

// The numbers are passed as default, minimum, maximum. Without a unit the spec holds none, as for
// ports and plain counts.
std::shared_ptr<const ParamSpec> Int(std::string_view name, std::int64_t def, std::int64_t min, std::int64_t max,
                                     std::optional<std::string_view> unit = std::nullopt) {
  return std::make_shared<const IntParam>(std::string(name), std::string(),
                                          unit ? std::optional<std::string>(*unit) : std::nullopt, def, min, max);
}

// Port 0 lies outside the range, so a port parameter cannot use it to mean "none".
std::shared_ptr<const ParamSpec> Port(std::int64_t def) { return Int(p::Port, def, 1, 65535); }

std::shared_ptr<const ParamSpec> Bool(std::string_view name, bool def) {
  return std::make_shared<const BoolParam>(std::string(name), std::string(), std::nullopt, def);
}

// Unless told otherwise, a column is not nullable and has no timestamp role; timestamp columns
// must name the clock they belong to.
ColumnSpec Col(std::string_view name, ColumnType type, ColumnEnc enc, bool nullable = false,
               ColumnRole role = ColumnRole::None) {
  return ColumnSpec{std::string(name), type, enc, nullable, role};
}

// Returns a shared immutable spec so that several kinds can hold the very same stream object.
std::shared_ptr<const StreamSpec> Stream(std::string_view name, std::vector<ColumnSpec> columns, Side driver,
                                         std::optional<std::string_view> key = std::nullopt, bool isUnion = false) {
  return std::make_shared<const StreamSpec>(std::string(name), std::move(columns), driver,
                                            key ? std::optional<std::string>(*key) : std::nullopt, isUnion);
}

BlockSet Blocks(std::string_view transport, std::string_view pacer, std::string_view payload,
                std::string_view behavior, std::vector<std::string> samplers = {}) {
  return BlockSet(std::string(transport), std::string(pacer), std::string(payload), std::string(behavior),
                  std::move(samplers));
}

// An exception from the spec's constructor, such as for a missing budget function, surfaces on the
// first use of the catalogue.
std::shared_ptr<const KindSpec> Kind(std::string_view id, std::string_view title, std::string_view description,
                                     Scope scopes, BlockSet blocks, ParamList params, StreamList streams,
                                     BudgetFunction budget) {
  return std::make_shared<const KindSpec>(std::string(id), std::string(title), std::string(description), scopes,
                                          std::move(blocks), std::move(params), std::move(streams), budget);
}

// The order of the insertions is the order in which callers see the kinds, and the order inside
// each parameter list is the order of resolution.
Kinds::KindList BuildCatalogue() {
  using T = ColumnType;
  constexpr ColumnEnc Plain = ColumnEnc::Plain;
  // Given to timestamps and to the running numbers "seq" and "attempt"; all other columns are
  // plain.
  constexpr ColumnEnc Delta = ColumnEnc::Delta;
  constexpr bool Nullable = true;

  // The four-timestamp echo, shared by the UDP and TCP echo kinds.
  const auto echoMsg = Stream(s::Msg,
                              {Col("seq", T::U32, Delta), Col("size", T::U16, Plain),
                               Col("t1", T::I64, Delta, false, ColumnRole::TsProbe),
                               Col("t2", T::I64, Delta, Nullable, ColumnRole::TsAgent),
                               Col("t3", T::I64, Delta, Nullable, ColumnRole::TsAgent),
                               Col("t4", T::I64, Delta, Nullable, ColumnRole::TsProbe)},
                              Side::Probe, "seq");
  // Kernel statistics; either side samples its own socket.
  const auto tcpInfo = Stream(s::TcpInfo,
                              {Col("ts", T::I64, Delta, false, ColumnRole::TsLocal), Col("side", T::U8, Plain),
                               Col("srtt_us", T::U32, Plain), Col("rttvar_us", T::U32, Plain),
                               Col("cwnd", T::U32, Plain), Col("retrans_total", T::U32, Plain),
                               Col("segs_out", T::U32, Plain), Col("bytes_acked", T::U64, Plain)},
                              Side::Probe, std::nullopt, true);
  // The agent sends here, so it drives the stream and its send time is mandatory. The probe's
  // receive time is nullable, which lets a packet without one keep its row.
  const auto trainPkt = Stream(s::Pkt,
                               {Col("seq", T::U32, Delta), Col("size", T::U16, Plain),
                                Col("t_send", T::I64, Delta, false, ColumnRole::TsAgent),
                                Col("t_recv", T::I64, Delta, Nullable, ColumnRole::TsProbe)},
                               Side::Agent, "seq");
  const auto trainStep = Stream(s::Step,
                                {Col("index", T::U16, Plain), Col("mbps", T::U32, Plain),
                                 Col("start_ts", T::I64, Delta, false, ColumnRole::TsProbe),
                                 Col("end_ts", T::I64, Delta, false, ColumnRole::TsProbe)},
                                Side::Probe);
  // One row belongs to one connection at one time; the 8-bit "conn" has ample room for the 16
  // streams the kind permits.
  const auto bulkBytes = Stream(s::Bytes,
                                {Col("ts", T::I64, Delta, false, ColumnRole::TsProbe), Col("conn", T::U8, Plain),
                                 Col("bytes", T::U64, Plain)},
                                Side::Probe);
  // The phase timings are nullable because an attempt need not have both, for instance when "tls"
  // is off; the outcome is mandatory.
  const auto connectConn = Stream(s::Conn,
                                  {Col("attempt", T::U32, Delta), Col("ts", T::I64, Delta, false, ColumnRole::TsProbe),
                                   Col("tcp_us", T::U32, Plain, Nullable), Col("tls_us", T::U32, Plain, Nullable),
                                   Col("outcome", T::U8, Plain)},
                                  Side::Probe);
  // A 32-bit count of milliseconds reaches about 49.7 days.
  const auto holdHold = Stream(s::Hold,
                               {Col("ts", T::I64, Delta, false, ColumnRole::TsProbe), Col("event", T::U8, Plain),
                                Col("lifetime_ms", T::U32, Plain)},
                               Side::Probe);
  // ICMP has no far-side timestamps: both are the sender's own clock.
  const auto icmpMsg = Stream(s::Msg,
                              {Col("seq", T::U32, Delta), Col("size", T::U16, Plain),
                               Col("t1", T::I64, Delta, false, ColumnRole::TsLocal),
                               Col("t4", T::I64, Delta, Nullable, ColumnRole::TsLocal)},
                              Side::Probe);

  // One value list for every direction parameter; the default chosen below must be among its
  // entries.
  const auto directionValues = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
      std::string(directions::Fwd), std::string(directions::Rev), std::string(directions::Bidir)});
  // Each call makes a new parameter object, but all of them point to the same value list.
  const auto direction = [&] {
    return std::make_shared<const EnumParam>(std::string(p::Direction), std::string(), std::nullopt,
                                             std::string(directions::Rev), directionValues);
  };
  // The sampler carries the name of its stream, so a kind that lists this sampler also has to list
  // the tcp_info stream.
  const std::vector<std::string> tcpInfoSampler = {std::string(s::TcpInfo)};

  Kinds::KindList all;
  all.push_back(Kind(kind_ids::UdpEcho, "UDP echo", "Fixed-rate UDP echo with four timestamps per packet.",
                     Scope::Line, Blocks(kTransportUdp, kFixed, kFixed, kEcho),
                     {Int(p::RateHz, 10, 1, 200, kUnitHz), Int(p::Size, 64, 44, 1400, kUnitBytes), Port(7443)},
                     {echoMsg}, UdpEchoBudget));
  all.push_back(Kind(kind_ids::UdpTrain, "UDP train",
                     "Fixed-rate or laddered one-way UDP stream (Agent to Probe) for loss and jitter under load.",
                     Scope::Line, Blocks(kTransportUdp, kLadder, kFixed, kSink),
                     {std::make_shared<const NumberParam>(std::string(p::Mbps), std::string(), std::string(kUnitMbps),
                                                          10.0, 0.1, 1000.0),
                      Int(p::Size, 1250, 200, 1400, kUnitBytes), Int(p::DurationS, 10, 1, 120, kUnitSeconds),
                      direction(), Port(7443)},
                     {trainPkt, trainStep}, UdpTrainBudget));
  // Uses the same echo stream object as the UDP echo, so both produce identical columns. TLS is
  // off by default here, unlike in the bulk and connect kinds.
  all.push_back(Kind(kind_ids::TcpEcho, "TCP echo",
                     "Small TCP messages echoed with four timestamps, plus periodic kernel tcp_info samples.",
                     Scope::Line, Blocks(kTransportTcp, kFixed, kUniform, kEcho, tcpInfoSampler),
                     {Int(p::RateHz, 20, 1, 200, kUnitHz), Int(p::Min, 32, 16, 1400, kUnitBytes),
                      Int(p::Max, 64, 16, 1400, kUnitBytes), Int(p::TcpInfoMs, 100, 10, 1000, kUnitMs), Port(7444),
                      Bool(p::Tls, false)},
                     {echoMsg, tcpInfo}, TcpEchoBudget));
  // The sampling interval is "sample_ms" here, not "tcp_info_ms" as in the TCP echo.
  all.push_back(Kind(kind_ids::TcpBulk, "TCP bulk",
                     "Bulk TCP transfer on several streams with periodic byte counters and tcp_info.", Scope::Line,
                     Blocks(kTransportTcp, kFixed, kFixed, kSource, tcpInfoSampler),
                     {Int(p::Streams, 4, 1, 16), Int(p::DurationS, 4, 1, 120, kUnitSeconds), direction(),
                      Int(p::SampleMs, 100, 20, 1000, kUnitMs), Port(7444), Bool(p::Tls, true)},
                     {bulkBytes, tcpInfo}, TcpBulkBudget));
  // The only kind with both scopes, so a scope check succeeds for either one.
  all.push_back(Kind(kind_ids::Connect, "Connect",
                     "Repeated TCP and TLS connection establishment with per-phase timings and outcome.",
                     Scope::Line | Scope::Target, Blocks(kTransportTcp, kFixed, kFixed, kConnectBehavior),
                     {Int(p::PerMinute, 6, 1, 60), Bool(p::Tls, true), Int(p::TimeoutMs, 5000, 500, 30000, kUnitMs),
                      Port(7444)},
                     {connectConn}, ConnectBudget));
  // TLS is the transport itself, hence no "tls" switch among the parameters.
  all.push_back(Kind(kind_ids::Hold, "Hold",
                     "A long-lived TLS connection with periodic heartbeats; records resets and lifetime.",
                     Scope::Line, Blocks(kTransportTls, kFixed, kFixed, kHoldBehavior),
                     {Int(p::HeartbeatS, 30, 5, 300, kUnitSeconds), Port(7444)}, {holdHold}, HoldBudget));
  // ICMP has no ports, so there is no port parameter. Its stream is also called "msg" but has
  // other columns than the echo stream; a stream name is meaningful only within its kind.
  all.push_back(Kind(kind_ids::IcmpEcho, "ICMP echo", "Probe or Agent side ICMP echo to a target address.",
                     Scope::Target, Blocks(kTransportIcmp, kFixed, kFixed, kEcho),
                     {Int(p::RateHz, 1, 1, 20, kUnitHz), Int(p::Size, 64, 44, 1400, kUnitBytes)}, {icmpMsg},
                     IcmpEchoBudget));
  return all;
}

}  // namespace

const Kinds::KindList& Kinds::All() {
  // Initialisation of a local static is thread-safe: concurrent first callers wait for one build.
  // If the build throws, the next call tries again.
  static const KindList all = BuildCatalogue();
  return all;
}

// The first call may build the catalogue. Since this function is noexcept, an exception from that
// build would terminate the program; calling All() beforehand keeps it catchable.
std::shared_ptr<const KindSpec> Kinds::Find(std::string_view id) noexcept {
  for (const auto& kind : All()) {
    // The returned pointer shares ownership with the catalogue instead of copying the spec.
    if (kind->Id() == id) return kind;
  }
  return nullptr;
}

}  // namespace varnel
