// varnel-probe under hostile input from outside, as an operator runs it:
// a flood of forged and replayed datagrams at its data plane while a UDP
// echo phase runs, and an agent list from the panel that names agents
// twice, with hosts no resolver takes and keys that are no keys. The probe
// must keep running, keep its rows and its cache as they should be, answer
// nothing it should not, and print none of its secrets.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "dravin/core/base64.hpp"
#include "support/child_process.hpp"
#include "support/identity_dir_builder.hpp"
#include "support/log_secrets.hpp"
#include "support/loopback_panel.hpp"
#include "support/loopback_udp.hpp"
#include "support/measurement_agent.hpp"
#include "support/passkey_builder.hpp"
#include "support/probe_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"
#include "varnel/measurement/model/mono_clock.hpp"
#include "varnel/protocol/data_plane_key.hpp"
#include "varnel/protocol/udp_wire.hpp"

namespace varnel::testing {
namespace {

namespace json = boost::json;
using boost::asio::ip::udp;
using dravin::testing::IdentityDirBuilder;
using dravin::testing::LogSecrets;
using dravin::testing::LoopbackPanel;
using dravin::testing::OperatorChainBuilder;
using dravin::testing::PanelConnection;
using dravin::testing::TempDir;
using dravin::testing::TestPasskey;
using dravin::testing::TestPki;
using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::seconds kDrainLimit{20};
constexpr std::size_t kLongestLogLine = 4096;

std::string KeyText(std::span<const std::uint8_t> spki) { return dravin::Base64::Encode(spki); }

// --- the probe as a child, with its panel ---------------------------------------------------------

class ProbeUnderTest {
 public:
  ProbeUnderTest() : identity_(dir_ / "id"), owner_("cred-owner") {
    identity_.WriteIdentity();
    OperatorChainBuilder chain;
    chain.Add({.Keys = {&owner_}, .Signer = &owner_});
    identity_.WriteTrust(chain, {owner_.CredentialId()});
    secrets_.AddPrivateKey("node key", identity_.NodeKey().Key());
    secrets_.AddPrivateKey("TLS key", identity_.TlsKey().Key());
  }

  Bytes TlsSpki() const { return ToBytes(identity_.TlsKey().Spki()); }
  LogSecrets& Secrets() { return secrets_; }
  ChildProcess& Child() { return *child_; }
  std::string Log() const { return child_ ? child_->Stderr() : std::string(); }
  std::filesystem::path AgentsFile() const { return dir_ / "agents.json"; }

  void Start() {
    dir_.Write("probe.json",
               json::serialize(json::object{
                   {"dravin", {{"server", panel_.Address("/console")}, {"identity_dir", identity_.Directory().string()}}}}));
    child_ = std::make_unique<ChildProcess>(ProbeProgram(),
                                            ProbeChildOptions({"--config", (dir_ / "probe.json").string()}));
    connection_ = panel_.Accept(kProbeStartLimit);
    ASSERT_NE(connection_, nullptr) << Log();
    ASSERT_TRUE(connection_->Handshake(ToBytes(identity_.NodeKey().Spki()))) << Log();
    ASSERT_TRUE(child_->WaitForStderr("msg=\"link up\"")) << Log();
  }

  // The panel's "probe_agents" push and the probe's answer to it.
  std::optional<json::object> PushAgents(std::int64_t syncVersion, const std::string& document) {
    if (!connection_->PushState(nextRequest_++, "probe_agents", syncVersion, document)) return std::nullopt;
    return connection_->ReceiveResponse();
  }

  bool Running() { return !child_->WaitForExit(std::chrono::milliseconds(0)).has_value(); }

  // SIGTERM, a clean exit, and a log with no error and no secret.
  void StopAndCheckLog() {
    ASSERT_NO_FATAL_FAILURE(ExpectStopsCleanly(*child_, &secrets_));
    const std::string log = child_->Stderr();
    // Whatever the input, a line stays a line: not a megabyte per retry.
    std::size_t longest = 0;
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = std::min(log.find('\n', at), log.size());
      longest = std::max(longest, end - at);
      at = end + 1;
    }
    EXPECT_LE(longest, kLongestLogLine);
    child_.reset();
  }

  // The end of the log, for failure messages: a hostile host can make a
  // whole log too long to print.
  std::string Tail() const {
    const std::string log = Log();
    constexpr std::size_t kShown = 8192;
    return log.size() <= kShown ? log : "..." + log.substr(log.size() - kShown);
  }

 private:
  TempDir dir_;
  IdentityDirBuilder identity_;
  TestPasskey owner_;
  LogSecrets secrets_;
  LoopbackPanel panel_;
  std::unique_ptr<ChildProcess> child_;
  std::shared_ptr<PanelConnection> connection_;
  std::int64_t nextRequest_ = 1;
};

json::object Endpoint(const std::string& id, const std::string& host, std::int64_t port, const std::string& key,
                      const std::optional<std::string>& ipv6Host = std::nullopt) {
  json::object endpoint{{"agent_id", id}, {"name", id}, {"host", host}, {"tcp_port", port},
                        {"udp_ports", json::array()}, {"public_key", key}};
  if (ipv6Host) endpoint["ipv6_host"] = *ipv6Host;
  return endpoint;
}

std::string AgentList(std::int64_t version, json::array agents) {
  return json::serialize(json::object{{"version", version}, {"agents", std::move(agents)}});
}

// --- the data plane's fault run ---------------------------------------------------------------------

constexpr std::size_t kForgeries = 100'000;
constexpr std::size_t kBatch = 400;
// 250 batches of 400: 100 000 datagrams in about 2.5 s, a pace the probe
// reads without its socket overflowing, so that the phase's own echoes get
// through among them.
constexpr auto kBatchPeriod = std::chrono::milliseconds(10);
// Loopback hands a datagram to the receiver's socket within the sending
// call; this covers a deferred hand-over on a loaded machine.
constexpr std::int64_t kSettleUs = 20'000;
constexpr std::size_t kShortLengths[] = {0, 1, 2, 16, 27, 28, 43};
constexpr std::size_t kSizedLengths[] = {44, 45, 64, 200, 1400, 1472};
constexpr std::size_t kOversizedLengths[] = {1473, 1536, 1537, 4000, 9000};
constexpr std::size_t kLargestDatagram = 65507;

// One UDP socket of this network namespace as the kernel lists it.
struct KernelUdpSocket {
  std::int64_t QueuedBytes = 0;
  std::int64_t Drops = 0;
};

// The socket bound to the any address and `port`, from /proc/net/udp and
// udp6; none when there is none.
std::optional<KernelUdpSocket> FindUdpSocket(std::uint16_t port) {
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, refs, pointer;
      std::int64_t drops = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >>
            refs >> pointer >> drops)) {
        continue;
      }
      const std::size_t colon = local.find(':');
      if (colon == std::string::npos || local.substr(colon + 1) != portHex) continue;
      if (local.find_first_not_of('0') != colon) continue;  // bound to a particular address
      const std::size_t split = queues.find(':');
      return KernelUdpSocket{std::stoll(queues.substr(split + 1), nullptr, 16), drops};
    }
  }
  return std::nullopt;
}

std::optional<UdpHeader> HeaderOf(const Bytes& datagram) {
  UdpHeader header;
  if (!UdpWire::TryParse(datagram, header)) return std::nullopt;
  return header;
}

struct Forged {
  std::size_t Sent = 0;
  std::size_t RepliesReplayed = 0;
  std::size_t RequestsReplayed = 0;
  // Each replayed reply's sequence number and the moment its first copy
  // went out (taken before the send).
  std::map<std::uint32_t, std::int64_t> FirstReplayUs;
};

// Sends kForgeries datagrams at `probe` from `forger`: random bytes of every
// length class, datagrams laid out like the phase's own under its session
// and block key with tags that are wrong, others under a session or a key
// that does not exist, and copies of genuine requests and replies that the
// relay passed on. A reply is copied only once the probe's socket has been
// seen empty after it went by: the probe has read the genuine one by then,
// so a copy can only ever come second.
Forged Forge(TestUdpSocket& forger, const udp::endpoint& probe, const UdpRelay& relay, std::uint64_t sessionId,
             std::uint32_t blockKey) {
  std::mt19937_64 random(0x28'02);
  const auto randomBytes = [&](std::size_t n) {
    Bytes bytes(n);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
  };
  const DataPlaneKey otherKey(randomBytes(DataPlaneKey::KeySize));
  const auto key = static_cast<std::int32_t>(blockKey);
  // Laid out as the phase's own, with the tag of another key.
  const auto laidOut = [&](std::uint8_t type, std::uint64_t session, std::int32_t toKey, std::uint32_t seq,
                           std::size_t size) {
    return MakeDatagram(UdpHeader{type, session, toKey, seq, MonoClock::HostNowUs()}, otherKey, size);
  };
  const auto randomTag = [&](Bytes datagram) {
    const Bytes tag = randomBytes(DataPlaneKey::TagSize);
    std::copy(tag.begin(), tag.end(), datagram.end() - static_cast<std::ptrdiff_t>(tag.size()));
    return datagram;
  };
  const auto pick = [&](const auto& lengths) { return lengths[random() % std::size(lengths)]; };

  Forged forged;
  std::vector<Bytes> replies;
  std::vector<Bytes> requests;
  std::size_t repliesTaken = 0;
  std::size_t requestsTaken = 0;
  std::uint32_t newestSeq = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t batch = 0; forged.Sent < kForgeries; ++batch) {
    std::this_thread::sleep_until(start + batch * kBatchPeriod);
    for (UdpRelay::Relayed& request : relay.Upstream(requestsTaken)) {
      ++requestsTaken;
      if (const auto header = HeaderOf(request.Bytes)) newestSeq = std::max(newestSeq, header->Seq);
      requests.push_back(std::move(request.Bytes));
    }
    if (const auto socket = FindUdpSocket(probe.port()); socket && socket->QueuedBytes == 0) {
      const std::int64_t readBefore = MonoClock::HostNowUs() - kSettleUs;
      for (UdpRelay::Relayed& reply : relay.Downstream(repliesTaken)) {
        if (reply.PassedUs > readBefore) break;
        ++repliesTaken;
        replies.push_back(std::move(reply.Bytes));
      }
    }
    for (std::size_t i = 0; i < kBatch && forged.Sent < kForgeries; ++i, ++forged.Sent) {
      const std::uint32_t nearSeq = newestSeq - std::min<std::uint32_t>(newestSeq, random() % 64) + random() % 4;
      Bytes datagram;
      switch (forged.Sent % 16) {
        case 0:
          datagram = randomBytes(pick(kShortLengths));
          break;
        case 1:
          datagram = randomBytes(pick(kSizedLengths));
          break;
        case 2:
          datagram = randomBytes(forged.Sent % 4096 == 2 ? kLargestDatagram : pick(kOversizedLengths));
          break;
        case 3:  // a reply to a row that is waiting for one
          datagram = randomTag(laidOut(UdpWire::TypeEchoReply, sessionId, key, nearSeq, 64));
          break;
        case 4:
          datagram = laidOut(UdpWire::TypeEchoReply, sessionId, key, nearSeq, pick(kSizedLengths));
          break;
        case 5:
          datagram = laidOut(UdpWire::TypeEchoRequest, sessionId, key, nearSeq, pick(kSizedLengths));
          break;
        case 6:  // a genuine reply made to name another row, its tag kept
          if (replies.empty()) {
            datagram = laidOut(UdpWire::TypeEchoReply, sessionId, key, nearSeq + 1, 64);
          } else {
            datagram = replies[random() % replies.size()];
            datagram[16 + random() % 4] ^= static_cast<std::uint8_t>(1 + random() % 255);
          }
          break;
        case 7:  // a genuine reply with one bit of its tag flipped
          if (replies.empty()) {
            datagram = randomTag(laidOut(UdpWire::TypeEchoReply, sessionId, key, nearSeq, 64));
          } else {
            datagram = replies[random() % replies.size()];
            datagram[datagram.size() - 1 - random() % DataPlaneKey::TagSize] ^= 0x01;
          }
          break;
        case 8:
          datagram = randomTag(laidOut(UdpWire::TypeEchoReply, sessionId ^ (random() | 1), key, nearSeq, 64));
          break;
        case 9:
          datagram = laidOut(UdpWire::TypeEchoReply, random(), key, nearSeq, 64);
          break;
        case 10:  // a block key that has no handler
          datagram = randomTag(laidOut(UdpWire::TypeEchoReply, sessionId, key + 1 + static_cast<std::int32_t>(random() % 8),
                                       nearSeq, 64));
          break;
        case 11: {  // a head the format refuses: magic, version, type
          datagram = laidOut(UdpWire::TypeEchoReply, sessionId, key, nearSeq, 64);
          const std::uint8_t badTypes[] = {0, 3, 4, 255};
          switch (random() % 3) {
            case 0:
              datagram[random() % 2] ^= 0x20;
              break;
            case 1:
              datagram[2] = 2;
              break;
            default:
              datagram[3] = badTypes[random() % std::size(badTypes)];
              break;
          }
          break;
        }
        case 12:
        case 13:
        case 14:
          if (replies.empty()) {
            datagram = randomTag(laidOut(UdpWire::TypeEchoReply, sessionId, key, nearSeq, 64));
          } else {
            datagram = replies[random() % replies.size()];
            forged.FirstReplayUs.emplace(HeaderOf(datagram)->Seq, MonoClock::HostNowUs());
            ++forged.RepliesReplayed;
          }
          break;
        default:
          if (requests.empty()) {
            datagram = laidOut(UdpWire::TypeEchoRequest, sessionId, key, nearSeq, 64);
          } else {
            datagram = requests[random() % requests.size()];
            ++forged.RequestsReplayed;
          }
          break;
      }
      forger.SendTo(probe, datagram);
    }
  }
  return forged;
}

// One row of a phase's "msg" stream as the probe shipped it.
struct EchoRow {
  std::int64_t Seq = 0;
  std::int64_t Size = 0;
  std::int64_t T1 = 0;
  std::optional<std::int64_t> T4;
};

std::vector<EchoRow> MsgRows(const DecodedChunk& chunk) {
  std::vector<EchoRow> rows;
  for (const DecodedStream& stream : chunk.Streams) {
    if (stream.Name != "msg") continue;
    const auto column = [&](const char* name) -> const DecodedColumn* {
      for (const DecodedColumn& c : stream.Columns) {
        if (c.Name == name) return &c;
      }
      return nullptr;
    };
    const DecodedColumn* seq = column("seq");
    const DecodedColumn* size = column("size");
    const DecodedColumn* t1 = column("t1");
    const DecodedColumn* t4 = column("t4");
    if (seq == nullptr || size == nullptr || t1 == nullptr || t4 == nullptr) {
      ADD_FAILURE() << "the msg stream lacks one of seq, size, t1, t4";
      return rows;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(stream.Count); ++i) {
      rows.push_back(EchoRow{seq->Rows.at(i).value_or(-1), size->Rows.at(i).value_or(-1), t1->Rows.at(i).value_or(-1),
                             t4->Rows.at(i)});
    }
  }
  return rows;
}

TEST(DataFaultsTest, AFloodOfForgedAndReplayedDatagramsChangesNoRowOfAnEchoPhase) {
  ProbeUnderTest probe;
  MeasurementAgentOptions agentOptions;
  agentOptions.Link.ProbeSpki = probe.TlsSpki();
  MeasurementAgent agent(agentOptions);
  ASSERT_NO_FATAL_FAILURE(probe.Start());

  const auto answer = probe.PushAgents(
      1, AgentList(1, json::array{Endpoint("agt-data", "127.0.0.1", agent.Port(), KeyText(agent.Spki()))}));
  ASSERT_TRUE(answer.has_value() && answer->contains("result")) << probe.Tail();
  auto peer = agent.NextPeer(kProbeStartLimit);
  ASSERT_NE(peer, nullptr) << probe.Tail();
  ASSERT_TRUE(probe.Child().WaitForStderr("agent session up")) << probe.Tail();
  probe.Secrets().AddBytes("data-session key", peer->SessionKey());
  probe.Secrets().AddBytes("knock key", agent.KnockKey());

  // The phase's datagrams go through a relay on their way to the agent's
  // data plane: what it passes on is what the probe and the agent really
  // sent each other, and what an attacker on the path could copy.
  UdpRelay relay(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), peer->UdpPort()));
  peer->AdvertiseUdpPort(relay.EndPoint().port());
  constexpr std::uint32_t kStream = 41;
  ASSERT_EQ(peer->StartPhase("fault-test", 1, "udp_echo", {{"rate_hz", 50}}, kStream), std::optional<bool>(true))
      << probe.Tail();
  ASSERT_TRUE(WaitUntil([&] { return !relay.Downstream().empty(); }, kProbeStartLimit)) << "no echo went round";
  const udp::endpoint probeEnd = *relay.Client();
  ASSERT_TRUE(FindUdpSocket(probeEnd.port()).has_value()) << "the probe's data-plane socket is not listed";

  TestUdpSocket forger;
  const Forged forged = Forge(forger, probeEnd, relay, peer->SessionId(), kStream);
  ASSERT_EQ(forged.Sent, kForgeries);

  // Once the probe's socket is seen empty, every reply passed on before has
  // been read.
  std::optional<KernelUdpSocket> socket;
  ASSERT_TRUE(WaitUntil(
      [&] {
        socket = FindUdpSocket(probeEnd.port());
        return !socket || socket->QueuedBytes == 0;
      },
      kDrainLimit))
      << "the probe stopped reading its data plane";
  ASSERT_TRUE(socket.has_value()) << "the probe's data-plane socket is gone; " << probe.Tail();
  const std::int64_t readBeforeUs = MonoClock::HostNowUs() - kSettleUs;
  // A datagram the kernel dropped for want of room may make a copy count
  // as the first reply, rightly so: then only the weaker checks hold.
  const std::int64_t kernelDrops = socket->Drops;
  ASSERT_TRUE(probe.Running()) << probe.Tail();

  const std::optional<std::int64_t> fragments = peer->EndPhase("fault-test", 1, kStream, 0, std::chrono::seconds(15));
  ASSERT_TRUE(fragments.has_value()) << probe.Tail();
  ASSERT_GE(*fragments, 1);
  ASSERT_TRUE(peer->WaitForChunks(static_cast<std::size_t>(*fragments))) << probe.Tail();
  std::vector<EchoRow> rows;
  for (const AgentChunk& chunk : peer->Chunks()) {
    ASSERT_TRUE(chunk.Chunk.has_value()) << chunk.DecodeError;
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto& ack : peer->AcksSent()) {
        if (std::find(ack.begin(), ack.end(), chunk.Id) != ack.end()) return true;
      }
      return false;
    })) << chunk.Id;
    for (const EchoRow& row : MsgRows(*chunk.Chunk)) rows.push_back(row);
  }

  // What the probe really sent, and what the agent really answered.
  struct Request {
    std::int64_t T1 = 0;
    std::int64_t Size = 0;
  };
  std::map<std::int64_t, Request> requests;
  for (const UdpRelay::Relayed& request : relay.Upstream()) {
    const auto header = HeaderOf(request.Bytes);
    ASSERT_TRUE(header.has_value() && header->Type == UdpWire::TypeEchoRequest);
    EXPECT_TRUE(requests.emplace(header->Seq, Request{header->Timestamp, static_cast<std::int64_t>(request.Bytes.size())})
                    .second)
        << "request " << header->Seq << " sent twice";
  }
  std::map<std::int64_t, std::int64_t> replyPassedUs;
  for (const UdpRelay::Relayed& reply : relay.Downstream()) {
    const auto header = HeaderOf(reply.Bytes);
    ASSERT_TRUE(header.has_value() && header->Type == UdpWire::TypeEchoReply);
    replyPassedUs.emplace(header->Seq, reply.PassedUs);
  }

  SCOPED_TRACE(::testing::Message() << rows.size() << " rows, " << replyPassedUs.size() << " replies, "
                                    << forged.RepliesReplayed << " replies and " << forged.RequestsReplayed
                                    << " requests replayed, " << kernelDrops << " datagrams dropped by the kernel");
  EXPECT_EQ(rows.size(), requests.size()) << "one row per request, none added";
  std::size_t answered = 0;
  std::size_t answeredAndReplayed = 0;
  for (const EchoRow& row : rows) {
    const auto request = requests.find(row.Seq);
    ASSERT_NE(request, requests.end()) << "row " << row.Seq << " has no request behind it";
    EXPECT_EQ(row.T1, request->second.T1) << "row " << row.Seq;
    EXPECT_EQ(row.Size, request->second.Size) << "row " << row.Seq;
    const auto reply = replyPassedUs.find(row.Seq);
    const auto replay = forged.FirstReplayUs.find(row.Seq);
    if (!row.T4) {
      // Every reply the probe has read must have left its stamp.
      if (kernelDrops == 0 && reply != replyPassedUs.end()) {
        EXPECT_GT(reply->second, readBeforeUs) << "row " << row.Seq << " lost the reply the probe read";
      }
      continue;
    }
    ++answered;
    ASSERT_NE(reply, replyPassedUs.end()) << "row " << row.Seq << " has a t4 the agent never sent";
    EXPECT_GE(*row.T4, reply->second) << "row " << row.Seq << " stamped before its reply reached the probe";
    if (replay == forged.FirstReplayUs.end()) continue;
    ++answeredAndReplayed;
    if (kernelDrops == 0) {
      EXPECT_LT(*row.T4, replay->second) << "row " << row.Seq << " took its t4 from a replayed copy";
    }
  }
  EXPECT_GT(answered, 0U) << "no echo came through the flood";
  EXPECT_GT(answeredAndReplayed, 0U) << "no answered row had its reply replayed: the run proved nothing";
  EXPECT_GT(forged.RequestsReplayed, 0U);

  // Nothing forged was answered: the forger's socket holds nothing.
  EXPECT_FALSE(forger.Receive(std::chrono::milliseconds(200)).has_value());
  EXPECT_TRUE(probe.Running()) << probe.Tail();
  EXPECT_EQ(agent.LivePeers(), 1U) << "the agent's session did not survive the flood";
  ASSERT_NO_FATAL_FAILURE(probe.StopAndCheckLog());
}


// --- the agent list's fault run ----------------------------------------------------------------------

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The cache the probe must write for `endpoints`: one entry per endpoint and
// IP version with a host, in list order, duplicates and all.
json::value ExpectedCache(std::int64_t version, const json::array& endpoints) {
  json::array agents;
  for (const json::value& value : endpoints) {
    const json::object& endpoint = value.as_object();
    for (const auto& [ipVersion, hostMember] : {std::pair{"ipv4", "host"}, std::pair{"ipv6", "ipv6_host"}}) {
      const json::value* host = endpoint.if_contains(hostMember);
      if (host == nullptr || host->as_string().empty()) continue;
      agents.push_back(json::object{{"ip_version", ipVersion},
                                    {"agent_id", endpoint.at("agent_id")},
                                    {"host", *host},
                                    {"tcp_port", endpoint.at("tcp_port")},
                                    {"public_key", endpoint.at("public_key")}});
    }
  }
  return json::object{{"version", version}, {"agents", std::move(agents)}};
}

std::string Members(const std::optional<json::object>& answer) {
  if (!answer) return "no answer";
  std::string text;
  for (const auto& member : *answer) text += std::string(member.key()) + " ";
  return text;
}

TEST(DataFaultsTest, AHostileAgentListLeavesTheGoodAgentsSessionAndTheCacheAsPushed) {
  ProbeUnderTest probe;
  MeasurementAgentOptions agentOptions;
  agentOptions.Link.ProbeSpki = probe.TlsSpki();
  MeasurementAgent good(agentOptions);
  agentOptions.Link.Certificate = TestPki::Shared().Leaf;
  MeasurementAgent later(agentOptions);
  ASSERT_NO_FATAL_FAILURE(probe.Start());
  probe.Secrets().AddBytes("knock key of the good agent", good.KnockKey());
  probe.Secrets().AddBytes("knock key of the later agent", later.KnockKey());

  const std::string goodKey = KeyText(good.Spki());
  Bytes longerSpki = ToBytes(good.Spki());
  longerSpki.push_back(0);
  const std::string hugeHost(std::size_t{1} << 20, 'h');
  const json::array hostile{
      Endpoint("agt-good", "127.0.0.1", good.Port(), goodKey),
      // The same agent and IP version again, elsewhere: the first one counts.
      Endpoint("agt-good", "127.0.0.1", 1, goodKey),
      Endpoint("agt-twice", "127.0.0.1", good.Port(), "*** not base64 ***"),
      Endpoint("agt-twice", "localhost", good.Port(), "AAAA=AAA"),
      Endpoint("agt-long", std::string(300, 'l'), good.Port(), goodKey),
      Endpoint("agt-huge", hugeHost, good.Port(), goodKey, hugeHost),
      Endpoint("agt-short-key", "127.0.0.1", good.Port(), KeyText(Bytes(10, 0x30))),
      Endpoint("agt-long-key", "127.0.0.1", good.Port(), KeyText(longerSpki)),
      Endpoint("agt-other-key", "127.0.0.1", good.Port(), KeyText(TestPki::Shared().WrongHostLeaf.SpkiDer)),
  };
  const auto answer = probe.PushAgents(11, AgentList(1, hostile));
  ASSERT_TRUE(answer.has_value()) << probe.Tail();
  ASSERT_TRUE(answer->contains("result")) << json::serialize(answer->at("error"));
  EXPECT_EQ(answer->at("result").at("applied_version"), 11);
  EXPECT_EQ(answer->at("result").at("rejected"), json::array());

  auto peer = good.NextPeer(kProbeStartLimit);
  ASSERT_NE(peer, nullptr) << probe.Tail();
  ASSERT_TRUE(probe.Child().WaitForStderr("msg=\"agent session up\" agent=agt-good")) << probe.Tail();
  probe.Secrets().AddBytes("data-session key", peer->SessionKey());
  // A key that is no base64 and a host no resolver takes fail each attempt
  // as they should, and the probe tries again later.
  for (const char* agent : {"agt-twice", "agt-long", "agt-huge"}) {
    EXPECT_TRUE(probe.Child().WaitForStderr("msg=\"agent connection failed\" agent=" + std::string(agent)))
        << agent << ": " << probe.Tail();
  }

  const std::string cached = ReadFile(probe.AgentsFile());
  EXPECT_EQ(json::parse(cached), ExpectedCache(1, hostile));
  ASSERT_TRUE(probe.Running()) << probe.Tail();

  // Documents that do not read as an agent list are refused whole: the
  // cache keeps the list in force, and so do the connections.
  const std::pair<const char*, std::string> refused[] = {
      {"a port beyond 32 bits",
       R"({"version":5,"agents":[{"agent_id":"agt-x","host":"127.0.0.1","tcp_port":4294967296,"public_key":"AA=="}]})"},
      {"agents that are no list", R"({"version":5,"agents":{"agent_id":"agt-x"}})"},
      {"an agent that is no object", R"({"version":5,"agents":["agt-x"]})"},
      {"a version in quotes", R"({"version":"5","agents":[]})"},
      {"a host that is a number", R"({"version":5,"agents":[{"agent_id":"agt-x","host":7,"tcp_port":9}]})"},
      {"a list that is no object", R"([1,2,3])"},
  };
  for (const auto& [what, document] : refused) {
    SCOPED_TRACE(what);
    const auto refusal = probe.PushAgents(12, document);
    ASSERT_TRUE(refusal.has_value()) << probe.Tail();
    const json::value* error = refusal->if_contains("error");
    ASSERT_NE(error, nullptr) << json::serialize(*refusal);
    EXPECT_EQ(error->at("code"), -32603);
    EXPECT_EQ(error->at("data").at("code"), "dravin_internal");
    EXPECT_EQ(ReadFile(probe.AgentsFile()), cached);
    ASSERT_TRUE(probe.Running()) << probe.Tail();
  }
  // An older list is no refusal, but changes nothing either.
  const auto older = probe.PushAgents(13, AgentList(0, json::array{Endpoint("agt-later", "127.0.0.1", later.Port(), KeyText(later.Spki()))}));
  ASSERT_TRUE(older.has_value() && older->contains("result")) << Members(older);
  EXPECT_EQ(ReadFile(probe.AgentsFile()), cached);

  // A good list after all that is taken as any other.
  const json::array fine{Endpoint("agt-good", "127.0.0.1", good.Port(), goodKey),
                         Endpoint("agt-later", "127.0.0.1", later.Port(), KeyText(later.Spki()))};
  const auto accepted = probe.PushAgents(14, AgentList(2, fine));
  ASSERT_TRUE(accepted.has_value() && accepted->contains("result")) << Members(accepted);
  EXPECT_EQ(accepted->at("result").at("rejected"), json::array());
  auto laterPeer = later.NextPeer(kProbeStartLimit);
  ASSERT_NE(laterPeer, nullptr) << probe.Tail();
  ASSERT_TRUE(probe.Child().WaitForStderr("msg=\"agent session up\" agent=agt-later")) << probe.Tail();
  probe.Secrets().AddBytes("data-session key of the later agent", laterPeer->SessionKey());
  EXPECT_EQ(json::parse(ReadFile(probe.AgentsFile())), ExpectedCache(2, fine));

  // The good agent kept its one session throughout: no entry of the list
  // reached it but its own.
  EXPECT_EQ(good.NextPeer(std::chrono::milliseconds(0)), nullptr);
  EXPECT_EQ(good.LivePeers(), 1U);
  EXPECT_EQ(later.LivePeers(), 1U);
  ASSERT_NO_FATAL_FAILURE(probe.StopAndCheckLog());
}

}  // namespace
}  // namespace varnel::testing
