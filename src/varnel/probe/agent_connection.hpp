#pragma once
// The probe's connection to one agent over one IP version. RunAsync keeps
// it connected until its stop: each attempt resolves the agent's host in the
// wanted family, dials it (knock, pinned TLS, peer handshake), and builds one
// agent session around the link: the data session and UDP multiplexer, the
// per-session outbox, the clock estimator and chunk shipper, the block
// environment, the connection session and the RPC session whose router
// answers the agent. The session runs four tasks (RPC receive, UDP receive,
// outbox pump, maintenance) until the first of them ends; then all of it is
// torn down and, after a back-off, the next attempt begins.
//
//   auto connection = std::make_shared<AgentConnection>(env, agent);
//   co_await connection->RunAsync(stop);      // returns once `stop` fires
//
// Every attempt failure other than the connection's own stop is logged and
// retried: a later stop must find the connection still running, whatever
// one attempt ran into. Everything an attempt made (link, socket, tasks,
// blocks) is released before the next attempt, on every path.
//
// The decisions are plain code (PickAddress, AckIds, EndReason); the
// coroutines are thin shells around them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "dravin/core/backoff.hpp"
#include "dravin/core/name_resolver.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/link/outbox.hpp"
#include "dravin/rpc/framework_records.hpp"
#include "dravin/rpc/rpc_session.hpp"
#include "varnel/probe/agent_connection_factory.hpp"
#include "varnel/probe/agents_cache.hpp"
#include "varnel/probe/clock_estimator.hpp"
#include "varnel/probe/connection_env.hpp"
#include "varnel/probe/connection_session.hpp"

namespace varnel {

namespace agent_connection_texts {
inline constexpr std::string_view SessionUp = "agent session up";
inline constexpr std::string_view SessionEnded = "agent session ended";
inline constexpr std::string_view ConnectionFailed = "agent connection failed";
inline constexpr std::string_view AgentField = "agent";
inline constexpr std::string_view ErrField = "err";
inline constexpr std::string_view OffsetField = "offset_us";
inline constexpr std::string_view ClosedByAgent = "closed by the agent";
inline constexpr std::string_view SessionTaskFailed = "session task failed";
inline constexpr std::string_view LineTaskSetType = "line_task_set";
inline constexpr std::string_view LineTaskSetUnreadable = "line_task_set could not be parsed";
inline constexpr std::string_view NoSuitableAddress = "no address of the wanted family for the agent's host";
inline constexpr std::string_view BadPublicKey = "the agent's public key is not valid base64";
}  // namespace agent_connection_texts

class AgentConnection final : public IAgentConnection, public std::enable_shared_from_this<AgentConnection> {
 public:
  using Session = dravin::RpcSession<ConnectionSession>;
  using Router = Session::Router;

  static constexpr std::chrono::seconds MaintainEvery{10};
  static constexpr std::chrono::seconds ResyncEvery{30};
  static constexpr std::chrono::seconds ResolveTimeout{10};
  static constexpr std::string_view PeerVersion = "0.3.2";
  static constexpr std::int32_t MaxFrameBytes = 8 * 1024 * 1024;
  static constexpr std::int64_t OutboxMaxBytes = dravin::Outbox::AgentSessionMaxBytes;
  static constexpr std::int64_t PumpWindowBytes = 2 * 1024 * 1024;
  static constexpr int InitialClockSamples = 5;
  static constexpr int ResyncClockSamples = 1;
  static constexpr dravin::Backoff::Duration BackoffInitial = std::chrono::seconds(1);
  static constexpr dravin::Backoff::Duration BackoffMaximum = std::chrono::seconds(20);

  // `env` owns (or outlives) everything it refers to; the connection keeps
  // it for as long as it runs. Make it with std::make_shared. Without a
  // `resolver`, the agents' lookups share one system resolver of their own
  // (SharedResolver), apart from the panel link's.
  AgentConnection(std::shared_ptr<const ConnectionEnv> env, KnownAgent agent,
                  dravin::Backoff::RandomSource random = {}, std::shared_ptr<dravin::INameResolver> resolver = nullptr);
  AgentConnection(const AgentConnection&) = delete;
  AgentConnection& operator=(const AgentConnection&) = delete;

  const KnownAgent& Agent() const noexcept override { return agent_; }
  const ConnectionEnv& Env() const noexcept { return *env_; }

  // The reconnect loop; completes once `stop` fires. Called once.
  boost::asio::awaitable<void> RunAsync(dravin::StopToken stop) override;

  // One attempt and its session: the end reason, or the attempt's failure.
  // Resets `backoff` once the session's clock is synced.
  boost::asio::awaitable<std::string> RunOnceAsync(dravin::Backoff* backoff, dravin::StopToken stop);

  // `count` clock samples, one after the other; failed samples are skipped.
  // Ends early, without a failure, once `stop` fires.
  static boost::asio::awaitable<void> SyncClockAsync(std::shared_ptr<Session> session,
                                                     std::shared_ptr<ClockEstimator> estimator, MonoClock clock,
                                                     int count, dravin::StopToken stop);
  // Every MaintainEvery: flush the line tasks, and re-sync the clock once
  // ResyncEvery has passed since the last sync. Ends normally on `stop`.
  static boost::asio::awaitable<void> MaintainAsync(std::shared_ptr<Session> session,
                                                    std::shared_ptr<ConnectionSession> lines,
                                                    std::shared_ptr<ClockEstimator> estimator, MonoClock clock,
                                                    dravin::TimeProvider* time, dravin::StopToken stop);
  // Sends the outbox's frames as binary frames, at most PumpWindowBytes
  // unacknowledged, until `stop` fires.
  static boost::asio::awaitable<void> PumpAsync(std::shared_ptr<Session> session,
                                                std::shared_ptr<dravin::Outbox> outbox, dravin::StopToken stop);
  // Waits for the task; a cancellation, input/output, disposed-object,
  // socket or invalid-operation failure counts as its normal end.
  static boost::asio::awaitable<void> Quiet(dravin::TaskHandle<void> task);

  // The resolver the agent connections share unless given one.
  static std::shared_ptr<dravin::INameResolver> SharedResolver();

  // The router every agent session shares.
  static std::shared_ptr<const Router> SharedRouter();
  static std::shared_ptr<Router> BuildRouter();

  // --- decisions ----------------------------------------------------------------

  // The first candidate of the wanted family that is not an IPv4-mapped
  // IPv6 address.
  static std::optional<boost::asio::ip::address> PickAddress(std::span<const boost::asio::ip::address> candidates,
                                                             bool ipv6);
  // Whether an entry asks for IPv6: exactly "ipv6".
  static bool WantsIpv6(const KnownAgent& agent) noexcept;
  // Every id, then every duplicate; a text that is no UUID stands as the
  // zero id, so the rest are still acknowledged.
  static std::vector<dravin::Outbox::Id> AckIds(const dravin::OutboxAckParams& params);
  // Which session task ended first decides the reason.
  static std::string_view EndReason(bool rpcReceiveEndedFirst) noexcept;

 private:
  struct Attempt;

  // The host's address of the wanted family, resolved within ResolveTimeout.
  static boost::asio::awaitable<boost::asio::ip::address> ResolveAsync(std::shared_ptr<dravin::INameResolver> resolver,
                                                                     std::string host, bool ipv6,
                                                                     dravin::TimeProvider* time,
                                                                     dravin::StopToken stop);
  boost::asio::awaitable<std::string> SessionAsync(std::shared_ptr<Attempt> attempt, dravin::Backoff* backoff);
  static boost::asio::awaitable<void> TearDownAsync(std::shared_ptr<Attempt> attempt);

  const std::shared_ptr<const ConnectionEnv> env_;
  const KnownAgent agent_;
  dravin::Backoff::RandomSource random_;
  const std::shared_ptr<dravin::INameResolver> resolver_;
};

}  // namespace varnel
