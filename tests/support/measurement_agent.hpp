#pragma once
// The full loopback agent: the handshake side of LoopbackAgent, and on each
// established link the agent's half of a measurement session, written from
// the message formats alone (frames, JSON-RPC envelopes, the state sync,
// phase, clock and acknowledgement records, the outbox frame), never with
// the probe's RPC or record code, so that a misreading is not mirrored.
//
// Per link it answers "varnel.clock", lets the test push line-task sets and
// start, end and abort phases, runs the listener block of each task and
// phase on its own data plane (a UDP multiplexer and a TCP data acceptor
// keyed with the link's session), decodes every chunk it receives with the
// independent chunk decoder and acknowledges it. It can misbehave: drop
// acknowledgements, put a malformed id among good ones, stop answering the
// clock, reset the link in the middle of a chunk.
//
//   MeasurementAgent agent({.Link = {.ProbeSpki = probeSpki}});
//   auto peer = agent.NextPeer();
//   auto answer = peer->PushLineTasks(1, {{"t1", "connect", {}, 5}});
//   peer->WaitForChunks(1);
//
// Waits are safety limits (kFixtureWait), never measurements.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "support/chunk_decoder.hpp"
#include "support/loopback_agent.hpp"
#include "varnel/measurement/model/block_env.hpp"

namespace varnel::testing {

using Timeout = std::chrono::milliseconds;

// One line task as the test asks for it; the agent adds the port of its
// data plane that the kind uses.
struct AgentTask {
  std::string Id;
  std::string Kind;
  boost::json::object Params;
  std::uint32_t StreamId = 0;
};

// One chunk frame the agent took from the link.
struct AgentChunk {
  std::uint8_t Channel = 0;
  // The outbox id as lower-case hyphenated UUID text.
  std::string Id;
  // Set when the payload decoded; otherwise DecodeError says why not.
  std::optional<DecodedChunk> Chunk;
  std::string DecodeError;
};

struct MeasurementAgentOptions {
  // The handshake side; its OnEstablished is the agent's own.
  dravin::testing::LoopbackAgentOptions Link;
  bool AnswerClock = true;
  bool DropAcks = false;
  bool MalformedAckId = false;
  // The data acceptor also serves plain connections beside TLS ones.
  bool DataAlsoPlain = false;
  // The listener blocks' ceiling (a bulk sender's pace), as the agent's own
  // limit would set it.
  double MaxMbps = BlockEnv::DefaultMaxMbps;
  // Each data connection on a thread of its own (LoopbackDataAcceptor).
  bool DataThreadPerConnection = false;
  // The agent's monotonic microseconds; the host counter when unset.
  std::function<std::int64_t()> MonoUs;
};

namespace detail {
struct AgentPeerState;
}

// One established link, from the test's side. Safe from any thread.
class AgentPeer {
 public:
  explicit AgentPeer(std::shared_ptr<detail::AgentPeerState> state);
  ~AgentPeer();

  // The answer object of one request (with "result" or "error"); none when
  // none came in time or the link ended.
  std::optional<boost::json::object> Request(const std::string& method, boost::json::value params,
                                             Timeout timeout = dravin::testing::kFixtureWait);
  bool Notify(const std::string& method, boost::json::value params);

  // "dravin.state.sync" of a "line_task_set": the listeners of new stream
  // ids start first, those no longer named stop after the answer.
  std::optional<boost::json::object> PushLineTasks(std::int64_t version, const std::vector<AgentTask>& tasks,
                                                   Timeout timeout = dravin::testing::kFixtureWait);
  // "varnel.test.phase", its listener started first: the answer's "accepted".
  std::optional<bool> StartPhase(const std::string& testId, std::int32_t phase, const std::string& kind,
                                 boost::json::object params, std::uint32_t streamId,
                                 Timeout timeout = dravin::testing::kFixtureWait);
  // "varnel.test.phase_end", its listener stopped after: the answer's
  // "fragments".
  std::optional<std::int64_t> EndPhase(const std::string& testId, std::int32_t phase, std::uint32_t streamId,
                                       std::int64_t sentCount, Timeout timeout = dravin::testing::kFixtureWait);
  // "varnel.test.abort"; the listeners of the test's phases stop.
  bool Abort(const std::string& testId);

  std::vector<AgentChunk> Chunks() const;
  bool WaitForChunks(std::size_t count, Timeout timeout = dravin::testing::kFixtureWait) const;
  std::size_t ClockRequests() const;
  bool WaitForClockRequests(std::size_t count, Timeout timeout = dravin::testing::kFixtureWait) const;
  // Ack frames sent, each the list of ids it named.
  std::vector<std::vector<std::string>> AcksSent() const;

  void SetAnswerClock(bool answer);
  void SetDropAcks(bool drop);
  void SetMalformedAckId(bool malformed);
  // The next chunk frame is read only in part, then the link is reset.
  void ResetMidNextChunk();
  // The id of the chunk cut that way, once it was.
  std::optional<std::string> CutChunkId() const;

  // Ends the link with a FIN (Close) or a reset (Reset).
  void Close();
  void Reset();
  // True once the link is over and the data plane torn down.
  bool WaitForEnd(Timeout timeout = dravin::testing::kFixtureWait) const;

  std::uint16_t UdpPort() const;
  std::uint16_t TcpPort() const;
  std::uint64_t SessionId() const;

  // The data-plane session key as the agent derived it, for a search of
  // the probe's log.
  std::vector<std::uint8_t> SessionKey() const;
  // Phases and line tasks of UDP kinds name this port from now on in
  // place of the data plane's own (a relay in front of it); 0 goes back.
  void AdvertiseUdpPort(std::uint16_t port);

 private:
  std::shared_ptr<detail::AgentPeerState> state_;
};

class MeasurementAgent {
 public:
  explicit MeasurementAgent(MeasurementAgentOptions options);
  // Ends every live link and waits for their data planes to go.
  ~MeasurementAgent();
  MeasurementAgent(const MeasurementAgent&) = delete;
  MeasurementAgent& operator=(const MeasurementAgent&) = delete;

  std::uint16_t Port() const noexcept;
  const dravin::testing::CertBytes& Spki() const noexcept;

  // The next established link, in order.
  std::shared_ptr<AgentPeer> NextPeer(Timeout timeout = dravin::testing::kFixtureWait);
  // Links whose data plane still runs.
  std::size_t LivePeers() const;
  bool WaitForNoLivePeers(Timeout timeout = dravin::testing::kFixtureWait) const;

  // The knock key as the agent derived it from its key and the probe's.
  std::vector<std::uint8_t> KnockKey() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;

 public:
  // The record of the next connection whose handshake is over (knock,
  // the probe's signed authentication, the session agreed), in order.
  std::optional<dravin::testing::AgentHandshake> NextHandshake(Timeout timeout = dravin::testing::kFixtureWait);
};

}  // namespace varnel::testing
