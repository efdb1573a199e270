#include "varnel/probe/agent_connection.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "dravin/core/async_event.hpp"
#include "dravin/core/base64.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/periodic_timer.hpp"
#include "dravin/core/utf8_prefix.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/link/first_task_end.hpp"
#include "dravin/link/peer_connector.hpp"
#include "dravin/rpc/dravin_rpc_context.hpp"
#include "varnel/measurement/model/block_env.hpp"
#include "varnel/measurement/model/data_session.hpp"
#include "varnel/measurement/udp/udp_mux.hpp"
#include "varnel/probe/fragment_shipper.hpp"
#include "varnel/protocol/line_task_records.hpp"
#include "varnel/protocol/test_records.hpp"
#include "varnel/protocol/varnel_json_context.hpp"
#include "varnel/protocol/varnel_methods.hpp"

namespace varnel {

using boost::asio::awaitable;
using dravin::StopSource;
using dravin::StopToken;
using dravin::TaskHandle;
namespace texts = agent_connection_texts;
namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kStateSyncMethod = "dravin.state.sync";
constexpr std::string_view kOutboxAckMethod = "dravin.outbox.ack";

// The ends of a session task that only say the session is going away.
bool IsSessionEnd(const std::exception_ptr& failure) {
  // Tested ahead of the type checks below, so a cancellation counts as a session end whatever
  // exception type carries it.
  if (dravin::IsCancellation(failure)) return true;
  try {
    // Rethrowing is the way to reach the type of a stored exception; the handlers below sort it.
    std::rethrow_exception(failure);
  } catch (const dravin::NodeException& e) {
    using dravin::ErrorKind;
    return dravin::IsKind(e.Kind(), ErrorKind::Cancelled) || dravin::IsKind(e.Kind(), ErrorKind::Io) ||
           dravin::IsKind(e.Kind(), ErrorKind::InvalidOperation) || dravin::IsKind(e.Kind(), ErrorKind::Socket);
  } catch (const boost::system::system_error&) {
    // A raw Asio error counts as a broken link, whatever its code.
    return true;
  } catch (...) {
    // Quiet and SyncClockAsync rethrow such a failure instead of taking it for a normal end.
    return false;
  }
}

// The session's four tasks, as the first end names them. The first end
// stops the others at once: the clock sync of a session whose agent
// already left would otherwise wait out the request time-out for every
// sample.
enum SessionTask : int { kReceiveTask, kUdpTask, kPumpTask, kMaintainTask };

// Returns at once, so a binary frame from the agent is dropped and the session goes on.
awaitable<void> IgnoreBinaryFrame(std::span<const std::uint8_t>, StopToken) { co_return; }

// No host name is longer than 253 characters. A longer one, which the
// agent list may still carry, is named by its start and its length: its
// failure is logged on every retry, and a host of a megabyte must not make
// each of those lines a megabyte.
constexpr std::size_t kShownHostBytes = 253;

// A host of 1,000,000 bytes is shown as a start of at most 253 bytes followed by "... (1000000
// bytes)"; one of exactly 253 bytes is shown whole.
std::string ShownHost(std::string_view host) {
  if (host.size() <= kShownHostBytes) return std::string(host);
  return std::string(dravin::Utf8Prefix(host, kShownHostBytes)) + "... (" + std::to_string(host.size()) + " bytes)";
}

// The agent id as log lines show it: the panel chose it, and it is logged
// on every retry.
std::string ShownAgentId(std::string_view id) { return std::string(dravin::Utf8Prefix(id, dravin::ShownPeerTextBytes)); }

}  // namespace

// Everything one attempt makes, released by TearDownAsync on every path.
struct AgentConnection::Attempt {
  std::shared_ptr<const ConnectionEnv> Env;
  KnownAgent Agent;
  boost::asio::any_io_executor Executor;
  // The caller's stop, kept apart from SessionStop: after the first clock sync it tells a stopped
  // connection from a session that merely lost one of its tasks.
  StopToken ConnectionStop;
  // The link until the RPC session owns it.
  std::shared_ptr<dravin::TlsFrameTransport> Transport;
  // Empty until the connect succeeds. SessionAsync dereferences it unchecked, so it has to be set
  // before that call.
  std::optional<dravin::PeerSessionInfo> Info;
  // The decoded public key; the connect, the TLS pin and the knock key of the blocks all start
  // from these bytes.
  std::vector<std::uint8_t> AgentSpki;

  std::shared_ptr<DataSession> Data;
  std::shared_ptr<UdpMux> Mux;
  std::shared_ptr<dravin::Outbox> Outbox;
  // Shared by the clock sync, which adds samples, and the shipper, which is built on it.
  std::shared_ptr<ClockEstimator> Estimator;
  std::shared_ptr<FragmentShipper> Shipper;
  std::shared_ptr<const BlockEnv> Blocks;
  std::shared_ptr<ConnectionSession> Lines;
  // Takes Transport by move and so leaves it null; the teardown then disposes of the link through
  // this session alone.
  std::shared_ptr<Session> Rpc;

  // Linked to ConnectionStop in one direction only: the caller's stop ends the session, but the
  // end of a session leaves the caller's stop untouched, so RunAsync can try again.
  StopSource SessionStop;
  std::shared_ptr<dravin::FirstTaskEnd> First;
  TaskHandle<void> Receive;
  TaskHandle<void> Udp;
  TaskHandle<void> Pump;
  TaskHandle<void> Maintain;
};

AgentConnection::AgentConnection(std::shared_ptr<const ConnectionEnv> env, KnownAgent agent,
                                 dravin::Backoff::RandomSource random, std::shared_ptr<dravin::INameResolver> resolver)
    : env_(std::move(env)),
      agent_(std::move(agent)),
      random_(std::move(random)),
      resolver_(resolver ? std::move(resolver) : SharedResolver()) {
  if (!env_) throw dravin::ArgumentException("the agent connection needs its environment");
}

std::shared_ptr<dravin::INameResolver> AgentConnection::SharedResolver() {
  static const std::shared_ptr<dravin::INameResolver> resolver = std::make_shared<dravin::SystemNameResolver>();
  return resolver;
}

// --- decisions ----------------------------------------------------------------------

bool AgentConnection::WantsIpv6(const KnownAgent& agent) noexcept { return agent.IpVersion == kIpv6; }

// The first candidate of the wanted family wins, so the resolver's order decides. A mapped IPv4
// address is passed over when IPv6 is wanted, because its traffic would travel over IPv4.
std::optional<ip::address> AgentConnection::PickAddress(std::span<const ip::address> candidates, bool ipv6) {
  for (const ip::address& candidate : candidates) {
    if (ipv6) {
      if (candidate.is_v6() && !candidate.to_v6().is_v4_mapped()) return candidate;
    } else if (candidate.is_v4()) {
      return candidate;
    }
  }
  // There is no fallback to the other family; ResolveAsync turns this into a "host not found"
  // failure.
  return std::nullopt;
}

std::vector<dravin::Outbox::Id> AgentConnection::AckIds(const dravin::OutboxAckParams& params) {
  return dravin::Outbox::AckedIds(params);
}

// Only a receive task that ends first is read as the agent leaving; a first end of the UDP, pump
// or maintenance task gives the other text.
std::string_view AgentConnection::EndReason(bool rpcReceiveEndedFirst) noexcept {
  return rpcReceiveEndedFirst ? texts::ClosedByAgent : texts::SessionTaskFailed;
}

// --- the router -----------------------------------------------------------------------

std::shared_ptr<AgentConnection::Router> AgentConnection::BuildRouter() {
  using dravin::Result;
  // The handlers capture nothing and get their session as an argument, which is what lets one
  // router serve several connections.
  auto router = std::make_shared<Router>(dravin::RpcSide::Dialer, VarnelMethods::Table());
  router->On(kStateSyncMethod, dravin::DravinRpcContext::StateSyncParams, dravin::DravinRpcContext::StateSyncResult,
             [](ConnectionSession& session, dravin::StateSyncParams params,
                StopToken) -> awaitable<Result<dravin::StateSyncResult>> {
               dravin::StateSyncResult result;
               // Set before the type is looked at, so a document of another type is acknowledged
               // with its version and has no further effect.
               result.AppliedVersion = params.Version;
               if (params.Type != texts::LineTaskSetType) co_return Result<dravin::StateSyncResult>::Ok(result);
               // A null document of the right type is answered as invalid parameters and never
               // reaches ApplyAsync, so the tasks in force stay as they are.
               if (params.Doc.is_null()) {
                 co_return Result<dravin::StateSyncResult>::Fail(dravin::ErrorCode::InvalidParams,
                                                                 std::string(texts::LineTaskSetUnreadable));
               }
               LineTaskSet set = VarnelJsonContext::LineTaskSet.FromValue(params.Doc);
               std::vector<dravin::RejectedItem> rejected = co_await session.ApplyAsync(std::move(set));
               // Refused items do not fail the request: the answer is still Ok and lists them.
               result.Rejected.insert(result.Rejected.end(), rejected.begin(), rejected.end());
               co_return Result<dravin::StateSyncResult>::Ok(std::move(result));
             });
  router->On(VarnelMethods::TestPhase, VarnelJsonContext::TestPhaseStartParams, VarnelJsonContext::TestPhaseStartResult,
             [](ConnectionSession& session, TestPhaseStartParams params,
                StopToken) -> awaitable<Result<TestPhaseStartResult>> {
               TestPhaseStartResult result;
               // A phase that cannot start is an answer with Accepted false, not an RPC error.
               result.Accepted = session.TryStartPhase(params);
               co_return Result<TestPhaseStartResult>::Ok(result);
             });
  router->On(VarnelMethods::TestPhaseEnd, VarnelJsonContext::TestPhaseEndParams, VarnelJsonContext::TestPhaseEndResult,
             [](ConnectionSession& session, TestPhaseEndParams params,
                StopToken stop) -> awaitable<Result<TestPhaseEndResult>> {
               TestPhaseEndResult result;
               // The answer waits for the phase to end, since it carries the number of fragments.
               // This handler passes its stop on, so the wait can be cut short.
               result.Fragments = co_await session.EndPhaseAsync(std::move(params), std::move(stop));
               co_return Result<TestPhaseEndResult>::Ok(result);
             });
  router->OnNotify(VarnelMethods::TestAbort, VarnelJsonContext::TestAbortParams,
                   [](ConnectionSession& session, TestAbortParams params, StopToken) -> awaitable<void> {
                     co_await session.AbortAsync(std::move(params.TestId));
                   });
  router->OnNotify(kOutboxAckMethod, dravin::DravinRpcContext::OutboxAckParams,
                   [](ConnectionSession& session, dravin::OutboxAckParams params, StopToken) -> awaitable<void> {
                     const std::vector<dravin::Outbox::Id> ids = AckIds(params);
                     // This is the outbox of the current attempt, so an acknowledgement never
                     // reaches entries of an earlier session.
                     session.Outbox()->Ack(ids);
                     co_return;
                   });
  return router;
}

std::shared_ptr<const AgentConnection::Router> AgentConnection::SharedRouter() {
  // Built on the first call; the language makes this initialization safe when several threads
  // arrive at once, and the router is const from then on.
  static const std::shared_ptr<const Router> router = BuildRouter();
  return router;
}

// --- the reconnect loop --------------------------------------------------------------------

awaitable<void> AgentConnection::RunAsync(StopToken stop) {
  const std::shared_ptr<AgentConnection> self = shared_from_this();
  const ConnectionEnv& env = *env_;
  dravin::Backoff backoff(BackoffInitial, BackoffMaximum, random_);
  while (!stop.StopRequested()) {
    std::exception_ptr failure;
    try {
      const std::string reason = co_await RunOnceAsync(&backoff, stop);
      env.Log.Warn(texts::SessionEnded,
                   {{std::string(texts::AgentField), ShownAgentId(agent_.AgentId)}, {std::string(texts::ErrField), reason}});
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Whatever an attempt ran into once the stop came, it is no news: a
      // lookup or a connect may end with its own error just after the stop.
      if (stop.StopRequested()) co_return;
      env.Log.Warn(texts::ConnectionFailed, {{std::string(texts::AgentField), ShownAgentId(agent_.AgentId)},
                                             {std::string(texts::ErrField), dravin::FailureText(failure)}});
    }
    try {
      co_await env.Time.DelayAsync(backoff.NextDelay(), stop);
    } catch (const dravin::OperationCanceledException&) {
      if (stop.StopRequested()) co_return;
      throw;
    }
  }
}

awaitable<ip::address> AgentConnection::ResolveAsync(std::shared_ptr<dravin::INameResolver> resolver, std::string host,
                                                     bool ipv6, dravin::TimeProvider* time, StopToken stop) {
  std::vector<ip::address> candidates;
  boost::system::error_code literalError;
  const ip::address literal = ip::make_address(host, literalError);
  if (!literalError) {
    candidates.push_back(literal);
  } else {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    StopSource deadline = StopSource::WithDeadline(executor, *time, ResolveTimeout);
    StopSource linked = StopSource::Linked({stop, deadline.Token()});
    dravin::INameResolver::Endpoints results;
    try {
      results = co_await resolver->ResolveAsync(
          dravin::NameQuery(host, 0, ipv6 ? dravin::NameFamily::V6 : dravin::NameFamily::V4), linked.Token());
    } catch (const boost::system::system_error& e) {
      dravin::ThrowSocketError(e.code(), "resolve " + ShownHost(host));
    }
    for (const auto& entry : results) candidates.push_back(entry.address());
  }
  const std::optional<ip::address> chosen = PickAddress(candidates, ipv6);
  if (!chosen) dravin::ThrowSocketError(boost::asio::error::host_not_found, std::string(texts::NoSuitableAddress));
  co_return *chosen;
}

awaitable<std::string> AgentConnection::RunOnceAsync(dravin::Backoff* backoff, StopToken stop) {
  const ConnectionEnv& env = *env_;
  auto attempt = std::make_shared<Attempt>();
  attempt->Env = env_;
  attempt->Agent = agent_;
  attempt->Executor = co_await boost::asio::this_coro::executor;
  attempt->ConnectionStop = stop;
  attempt->SessionStop = StopSource::Linked({stop});

  const bool ipv6 = WantsIpv6(agent_);
  const ip::address address = co_await ResolveAsync(resolver_, agent_.Host, ipv6, &env.Time, stop);
  std::optional<std::vector<std::uint8_t>> spki = dravin::Base64::Decode(agent_.PublicKey);
  if (!spki) throw dravin::FormatException(std::string(texts::BadPublicKey));
  attempt->AgentSpki = std::move(*spki);

  dravin::PeerConnection peer = co_await dravin::PeerConnector::ConnectAsync(
      address.to_string(), agent_.TcpPort, attempt->AgentSpki, env.Identity, env.ProbeId, std::string(PeerVersion),
      MaxFrameBytes, env.Time, stop);
  attempt->Transport = std::move(peer.Transport);
  attempt->Info = std::move(peer.Info);

  std::string reason;
  std::exception_ptr failure;
  try {
    reason = co_await SessionAsync(attempt, backoff);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await TearDownAsync(attempt);
  if (failure) std::rethrow_exception(failure);
  co_return reason;
}

awaitable<std::string> AgentConnection::SessionAsync(std::shared_ptr<Attempt> attempt, dravin::Backoff* backoff) {
  const ConnectionEnv& env = *attempt->Env;
  const dravin::PeerSessionInfo& info = *attempt->Info;
  const ip::address peerAddress = info.Remote.address();

  attempt->Data = std::make_shared<DataSession>(info.Credentials.Key(), info.Credentials.SessionIdValue());
  const ip::address any = peerAddress.is_v6() ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any());
  attempt->Mux = std::make_shared<UdpMux>(std::make_shared<SingleSession>(attempt->Data), nullptr,
                                          env.Clock, std::make_shared<DataPlaneCounters>(), env.Log, any);
  attempt->Mux->Bind();

  attempt->Outbox = std::make_shared<dravin::Outbox>(OutboxMaxBytes, dravin::Outbox::UnlimitedEntries);
  attempt->Estimator = std::make_shared<ClockEstimator>();
  attempt->Shipper =
      std::make_shared<FragmentShipper>(attempt->Outbox, attempt->Estimator, env.Time, attempt->Agent.AgentId, env.ProbeId);

  auto blocks = std::make_shared<BlockEnv>();
  blocks->Clock = env.Clock;
  blocks->Log = &env.Log;
  blocks->CurrentSession = [data = attempt->Data] { return data; };
  blocks->Mux = attempt->Mux;
  blocks->PeerAddress = peerAddress;
  blocks->TlsPin = dravin::Crypto::Sha256(attempt->AgentSpki);
  blocks->KnockKey = std::make_shared<const dravin::SecretBytes>(env.Identity.DeriveKnockKey(attempt->AgentSpki));
  blocks->Sink = attempt->Shipper;
  blocks->MaxPps = env.Limits.MaxTotalPps;
  blocks->MaxMbps = env.Limits.MaxTestMbps;
  blocks->BulkPacer = env.BulkPacer;
  attempt->Blocks = std::move(blocks);

  attempt->Lines = std::make_shared<ConnectionSession>(attempt->Blocks, attempt->Outbox, env, attempt->Executor);
  attempt->Rpc = std::make_shared<Session>(std::move(attempt->Transport), SharedRouter(), *attempt->Lines, env.Time);
  attempt->Rpc->OnBinaryFrame(IgnoreBinaryFrame);

  attempt->First = std::make_shared<dravin::FirstTaskEnd>(attempt->SessionStop, /*armed=*/true);
  const StopToken token = attempt->SessionStop.Token();
  const auto& executor = attempt->Executor;
  attempt->Receive = dravin::Spawn(executor, dravin::TrackedTask(attempt->Rpc->RunAsync(token), attempt->First, kReceiveTask));
  attempt->Udp = dravin::Spawn(executor, dravin::TrackedTask(attempt->Mux->RunAsync(token), attempt->First, kUdpTask));
  attempt->Pump =
      dravin::Spawn(executor, dravin::TrackedTask(PumpAsync(attempt->Rpc, attempt->Outbox, token), attempt->First, kPumpTask));

  co_await SyncClockAsync(attempt->Rpc, attempt->Estimator, env.Clock, InitialClockSamples, token);
  // The connection's own stop during the sync ends the attempt as a stop:
  // the session never came up.
  attempt->ConnectionStop.ThrowIfStopRequested();
  backoff->Reset();
  env.Log.Log(dravin::NodeLogLevel::Info, texts::SessionUp, {{std::string(texts::AgentField), ShownAgentId(attempt->Agent.AgentId)},
                                  {std::string(texts::OffsetField), attempt->Estimator->OffsetUs()}});

  attempt->Maintain = dravin::Spawn(
      executor, dravin::TrackedTask(MaintainAsync(attempt->Rpc, attempt->Lines, attempt->Estimator, env.Clock, &env.Time, token),
                        attempt->First, kMaintainTask));

  co_await attempt->First->Ended().WaitAsync();
  attempt->SessionStop.RequestStop();
  for (TaskHandle<void>* task : {&attempt->Receive, &attempt->Udp, &attempt->Pump, &attempt->Maintain}) {
    co_await Quiet(*task);
  }
  co_return std::string(EndReason(attempt->First->Which() == kReceiveTask));
}

// The order counts: first the blocks, which use the link and the multiplexer, then the link, then
// the tasks waiting on it, then the multiplexer and last the key.
awaitable<void> AgentConnection::TearDownAsync(std::shared_ptr<Attempt> attempt) {
  // Requested again because a failure inside SessionAsync can skip its own request; a second one
  // changes nothing.
  attempt->SessionStop.RequestStop();
  // Running blocks stop without a final flush: their rows die with the
  // session's outbox anyway.
  if (attempt->Lines) {
    // Each step swallows its own failure, so that one failing step does not keep the later ones
    // from running.
    try {
      co_await attempt->Lines->StopAllAsync();
    } catch (...) {
    }
  }
  if (attempt->Rpc) {
    // Closes the link, so that a receive or a send pending on it ends
    // whether or not it heeds the stop.
    try {
      co_await attempt->Rpc->DisposeAsync();
    } catch (...) {
    }
  } else if (attempt->Transport) {
    // Taken only when the session failed before the RPC session was given the link.
    try {
      co_await attempt->Transport->DisposeAsync();
    } catch (...) {
    }
  }
  // After an orderly end these tasks are already finished; after a failure, during the clock sync
  // for example, this is where they are waited for.
  for (TaskHandle<void>* task : {&attempt->Receive, &attempt->Udp, &attempt->Pump, &attempt->Maintain}) {
    try {
      co_await Quiet(*task);
    } catch (...) {
    }
  }
  // Disposed of only after the wait for the UDP task, which runs on it.
  if (attempt->Mux) attempt->Mux->Dispose();
  // Blocks left running past their stop limit hold the session; they must
  // tag nothing more under its key.
  if (attempt->Data) attempt->Data->Wipe();
  attempt->Rpc.reset();
  attempt->Transport.reset();
}

// --- session tasks -----------------------------------------------------------------------------

awaitable<void> AgentConnection::Quiet(TaskHandle<void> task) {
  try {
    co_await task.WaitAsync();
  } catch (...) {
    // Cancellations and broken links are expected once a session is stopped; anything else goes on
    // to the caller.
    if (!IsSessionEnd(std::current_exception())) throw;
  }
}

awaitable<void> AgentConnection::PumpAsync(std::shared_ptr<Session> session, std::shared_ptr<dravin::Outbox> outbox,
                                           StopToken stop) {
  for (;;) {
    // The loop has no exit of its own: the pump ends when this wait or the send below throws, on a
    // stop or a broken link.
    dravin::RpcFrame frame = co_await outbox->TakeNextAsync(PumpWindowBytes, stop);
    // Awaited before the next frame is taken, so frames leave in the order the outbox gives them
    // and a slow link holds the pump back.
    co_await session->Transport().SendAsync(std::move(frame), stop);
  }
}

awaitable<void> AgentConnection::SyncClockAsync(std::shared_ptr<Session> session,
                                                std::shared_ptr<ClockEstimator> estimator, MonoClock clock, int count,
                                                StopToken stop) {
  for (int sample = 0; sample < count && !stop.StopRequested(); ++sample) {
    // Read just before the request, with its counterpart t1 just after the answer, so the agent's
    // reading falls between the two.
    const std::int64_t t0 = clock.NowUs();
    ClockParams params;
    params.ProbeMonoUs = t0;
    dravin::Result<ClockResult> answer;
    try {
      answer = co_await session->RequestAsync<ClockParams, ClockResult>(
          std::string(VarnelMethods::Clock), params, VarnelJsonContext::ClockParams, VarnelJsonContext::ClockResult,
          stop);
    } catch (...) {
      // A stop is a plain return, not an exception; SessionAsync therefore checks the connection's
      // stop itself after the first sync.
      if (stop.StopRequested()) co_return;
      // A link that broke under the request: the receive loop ends too,
      // and with it the session; this sample is skipped like a failed one.
      if (!IsSessionEnd(std::current_exception())) throw;
      // A failed sample uses up its turn: with a count of 5 and two failures, three samples reach
      // the estimator.
      continue;
    }
    if (answer.Error) continue;
    const std::int64_t t1 = clock.NowUs();
    estimator->Add(t0, answer.Value.AgentMonoUs, t1);
  }
}

awaitable<void> AgentConnection::MaintainAsync(std::shared_ptr<Session> session,
                                               std::shared_ptr<ConnectionSession> lines,
                                               std::shared_ptr<ClockEstimator> estimator, MonoClock clock,
                                               dravin::TimeProvider* time, StopToken stop) {
  dravin::PeriodicTimer timer(*time, MaintainEvery);
  // The first sync has just finished, so the interval to the next one is counted from here.
  std::int64_t mark = clock.NowUs();
  constexpr std::int64_t resyncUs = std::chrono::duration_cast<std::chrono::microseconds>(ResyncEvery).count();
  for (;;) {
    try {
      co_await timer.WaitForNextTickAsync(stop);
    } catch (const dravin::OperationCanceledException&) {
      if (stop.StopRequested()) co_return;
      throw;
    }
    // Flushed on each tick and ahead of the sync, which may have to wait for several answers.
    lines->FlushLines();
    const std::int64_t now = clock.NowUs();
    // Looked at only on a tick, so a sync starts at the first tick on or after the interval: with
    // ticks 4 s apart and an interval of 10 s, that is at 12 s and then at 24 s.
    if (now - mark >= resyncUs) {
      // Moved before the sync, so the time the sync takes does not push the next one back.
      mark = now;
      co_await SyncClockAsync(session, estimator, clock, ResyncClockSamples, stop);
    }
  }
}

}  // namespace varnel
