// The agent connection: its decisions as plain code, and the whole
// connection on loopback against the measurement agent, under the manual
// clock wherever a wait is involved.

#include "varnel/probe/agent_connection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/serialize.hpp>

#include "dravin/core/base64.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "dravin/rpc/rpc_message.hpp"
#include "support/capturing_log.hpp"
#include "support/fault_servers.hpp"
#include "support/loopback_udp.hpp"
#include "support/manual_time_provider.hpp"
#include "support/measurement_agent.hpp"
#include "support/silent_name_resolver.hpp"
#include "support/temp_dir.hpp"
#include "varnel/probe/agent_directory.hpp"

namespace varnel {
namespace {

namespace ip = boost::asio::ip;
namespace texts = agent_connection_texts;
using dravin::testing::CapturingLog;
using dravin::testing::kFixtureWait;
using dravin::testing::ManualTimeProvider;
using dravin::testing::TempDir;
using testing::AgentPeer;
using testing::MeasurementAgent;
using testing::MeasurementAgentOptions;
using testing::WaitUntil;

// Counts the entries of one directory; on /proc/self/fd and /proc/self/task that gives this
// process's open descriptors and its threads. While the loop runs, the iterator itself holds a
// descriptor on the directory, so a descriptor count includes it. Comparisons stay valid because
// both readings are taken through this function.
std::size_t Count(const char* directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

// Lists each descriptor with its target for the failure message of the leak check. A descriptor
// may be gone between listing and reading its link; the error_code overload then gives an empty
// target where the other overload would throw.
std::string Descriptors() {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    text += entry.path().filename().string() + "=" + std::filesystem::read_symlink(entry.path(), ignored).string() + " ";
  }
  return text;
}

// The largest jitter draw: every delay is just under its full value.
std::uint32_t LongestJitter() { return 999; }

// --- decisions ----------------------------------------------------------------------

TEST(AgentConnectionDecisions, PicksTheFirstAddressOfTheFamilyThatIsNotMapped) {
  const auto v4 = ip::make_address("192.0.2.7");
  const auto v4b = ip::make_address("192.0.2.8");
  const auto mapped = ip::make_address("::ffff:192.0.2.7");
  const auto v6 = ip::make_address("2001:db8::7");
  struct Case {
    std::vector<ip::address> Candidates;
    bool Ipv6;
    std::optional<ip::address> Expected;
  };
  // An IPv4-mapped address is formally IPv6 but counts for neither family: it is passed over for
  // IPv4 in the third row and for IPv6 in the fourth and fifth. The first row shows that list
  // order decides between two fits. With no fit, or no candidates, the answer is nullopt and not
  // an address of the other family.
  const std::vector<Case> cases = {
      {{v4, v4b}, false, v4},
      {{v6, v4}, false, v4},
      {{mapped, v4}, false, v4},
      {{mapped, v6}, true, v6},
      {{v4, mapped}, true, std::nullopt},
      {{v4}, true, std::nullopt},
      {{v6}, false, std::nullopt},
      {{}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentConnection::PickAddress(c.Candidates, c.Ipv6), c.Expected);
  }
}

TEST(AgentConnectionDecisions, OnlyExactlyIpv6AsksForIpv6) {
  KnownAgent agent;
  // The comparison is exact: another case or one trailing space is enough to leave IPv6, and such
  // text, like empty text, is treated as a wish for IPv4.
  for (const auto& [version, expected] : std::vector<std::pair<std::string, bool>>{
           {"ipv6", true}, {"ipv4", false}, {"IPv6", false}, {"ipv6 ", false}, {"", false}}) {
    agent.IpVersion = version;
    EXPECT_EQ(AgentConnection::WantsIpv6(agent), expected) << version;
  }
}

TEST(AgentConnectionDecisions, AcknowledgementsReadIdsLenientlyAndKeepTheRest) {
  dravin::OutboxAckParams params;
  // Two ids and one duplicate give three results, ids first and duplicates after them. Unreadable
  // text is kept as the default id, so the position of the others does not shift. Upper-case hex
  // is read too, and IdText prints it back in lower case.
  params.Ids = {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "not-a-uuid"};
  params.Duplicates = {"0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5C"};
  const auto ids = AgentConnection::AckIds(params);
  ASSERT_EQ(ids.size(), 3U);
  EXPECT_EQ(dravin::Outbox::IdText(ids[0]), "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(ids[1], dravin::Outbox::Id{});
  EXPECT_EQ(dravin::Outbox::IdText(ids[2]), "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c");
}

// --- on loopback ------------------------------------------------------------------------

class AgentConnectionTest : public ::testing::Test {
 protected:
  static constexpr const char* kAgentId = "agt-1";

  // Both ends share time_, so one Advance moves the probe's and the agent's timed waits together.
  // The options hold a pointer to it, so an agent built from them must not outlive the fixture;
  // the tests keep theirs as locals of the test body.
  MeasurementAgentOptions AgentOptions() {
    MeasurementAgentOptions options;
    options.Link.ProbeSpki.assign(probe_.Spki().begin(), probe_.Spki().end());
    options.Link.Time = &time_;
    return options;
  }

  // Describes the running agent as the directory would list it, with its real port and its public
  // key in Base64. Tests start from this working entry and spoil or change single members, so a
  // failure can be put down to that member.
  KnownAgent AgentFor(const MeasurementAgent& agent, std::string host = "127.0.0.1") const {
    KnownAgent known;
    known.IpVersion = "ipv4";
    known.AgentId = kAgentId;
    known.Host = std::move(host);
    known.TcpPort = agent.Port();
    known.PublicKey = dravin::Base64::Encode(std::span(agent.Spki().data(), agent.Spki().size()));
    return known;
  }

  void Start(KnownAgent agent, std::shared_ptr<dravin::INameResolver> resolver = nullptr) {
    connection_ = std::make_shared<AgentConnection>(env_, std::move(agent), &LongestJitter, std::move(resolver));
    run_ = dravin::Spawn(pool_.Executor(),
                         [connection = connection_, token = stop_.Token()] { return connection->RunAsync(token); });
  }

  // Stops the connection; true when RunAsync ended in time.
  bool Stop() {
    // The wait is bounded, so a connection that ignores the stop fails the test through the false
    // result and does not hang it.
    stop_.RequestStop();
    return run_.WaitFor(kFixtureWait);
  }

  // The count covers everything since the last Clear, not since this call. Waiting for a second
  // session or failure therefore needs count 2; with 1 the earlier line would satisfy it at once.
  bool WaitForLog(std::string_view message, std::size_t count = 1) {
    return WaitUntil([&] { return log_.Count(std::string(message)) >= count; });
  }

  // The delays the connection's back-off gives, in order, from the start.
  static std::vector<dravin::Backoff::Duration> Delays(int count) {
    // Uses the same initial delay, maximum and jitter as the connection made in Start. If one of
    // them differed, the tests would advance the clock by the wrong amounts.
    dravin::Backoff backoff(AgentConnection::BackoffInitial, AgentConnection::BackoffMaximum, &LongestJitter);
    std::vector<dravin::Backoff::Duration> delays;
    for (int i = 0; i < count; ++i) delays.push_back(backoff.NextDelay());
    return delays;
  }

  // Declaration order matters from here on: directory_, clock_ and env_ are initialized from
  // members above them. Destruction runs the other way, so the task handle, the connection and the
  // pool go before the environment, the log and the clock.
  ManualTimeProvider time_;
  CapturingLog log_;
  TempDir dir_;
  AgentDirectory directory_{dravin::ConfigStore(dir_.Path()), dir_.Path(), log_};
  dravin::NodeIdentity probe_ = dravin::NodeIdentity::Create();
  MonoClock clock_{time_};
  std::shared_ptr<const ConnectionEnv> env_ =
      std::make_shared<const ConnectionEnv>(ConnectionEnv{probe_, "prb-1", ProbeLimits{}, directory_, clock_, time_, log_});
  dravin::WorkerPool pool_{4};
  dravin::StopSource stop_;
  std::shared_ptr<AgentConnection> connection_;
  dravin::TaskHandle<void> run_;
};

TEST_F(AgentConnectionTest, ComesUpWithTheAgentsClockOffsetAndLeavesNothingBehind) {
  MeasurementAgentOptions options = AgentOptions();
  // The agent's clock runs seven seconds ahead of the host clock, far more than a loopback round
  // trip can distort. An offset with the wrong sign or left at zero thus falls clearly outside the
  // accepted range of 6 to 8 seconds.
  constexpr std::int64_t kAhead = 7'000'000;
  options.MonoUs = [] { return MonoClock::HostNowUs() + kAhead; };
  MeasurementAgent agent(options);
  {
    // The pool's reactor (its epoll, eventfd and timerfd) comes with its
    // first I/O object and stays for the pool's life: not the session's.
    ip::udp::socket warm(pool_.Context());
    warm.open(ip::udp::v4());
  }
  // The baselines are taken after the agent is listening and the pool is warmed up, and before
  // Start, so a later difference can come from the session alone.
  const std::size_t descriptors = Count("/proc/self/fd");
  const std::string before = Descriptors();
  const std::size_t threads = Count("/proc/self/task");

  Start(AgentFor(agent));
  auto peer = agent.NextPeer();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(WaitForLog(texts::SessionUp));
  // All five clock samples are asked for before the session is reported as up, so the count can be
  // checked without waiting.
  EXPECT_EQ(peer->ClockRequests(), 5U);
  const auto up = log_.WithMessage(std::string(texts::SessionUp)).front();
  EXPECT_EQ(up.Level, dravin::NodeLogLevel::Info);
  EXPECT_EQ(up.Field("agent"), kAgentId);
  // A missing field reads as 0, which fails the range check below with a clear message where stoll
  // on an empty text would throw.
  const std::int64_t offset = std::stoll(up.Field("offset_us").value_or("0"));
  // The agent's stamp falls inside each round trip, so the estimate is off
  // by at most half of the shortest one.
  EXPECT_GT(offset, kAhead - 1'000'000);
  EXPECT_LT(offset, kAhead + 1'000'000);

  ASSERT_TRUE(Stop());
  // A requested stop ends the session with one line and is not counted as a failed connection.
  EXPECT_EQ(log_.Count(std::string(texts::SessionEnded)), 1U);
  EXPECT_EQ(log_.Count(std::string(texts::ConnectionFailed)), 0U);
  // The agent lives in this same process, so its side of the connection shows in the descriptor
  // count as well. It has to be finished before the count can return to the baseline.
  ASSERT_TRUE(peer->WaitForEnd());
  // Polled, because the last descriptors may be closed slightly after RunAsync has ended.
  EXPECT_TRUE(WaitUntil([&] { return Count("/proc/self/fd") == descriptors; }))
      << Count("/proc/self/fd") << " descriptors, " << descriptors << " at the start: " << before << " now: " << Descriptors();
  EXPECT_TRUE(WaitUntil([&] { return Count("/proc/self/task") == threads; })) << Count("/proc/self/task");
}

TEST_F(AgentConnectionTest, ReconnectsAfterTheAgentClosesWithTheFirstDelayOfAResetBackOff) {
  MeasurementAgent agent(AgentOptions());
  Start(AgentFor(agent));
  auto first = agent.NextPeer();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitForLog(texts::SessionUp));

  first->Close();
  ASSERT_TRUE(WaitForLog(texts::SessionEnded));
  // Unlike the stop in the test above, an end caused by the agent names a reason and is logged as
  // a warning.
  const auto ended = log_.WithMessage(std::string(texts::SessionEnded)).front();
  EXPECT_EQ(ended.Level, dravin::NodeLogLevel::Warn);
  EXPECT_EQ(ended.Field("agent"), kAgentId);
  EXPECT_EQ(ended.Field("err"), "closed by the agent");

  // Only the back-off waits now; just before its first delay nobody dials.
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  // The session came up, so the wait is the first delay of a fresh back-off, the same value Delays
  // gives for its first step.
  const auto delay = Delays(1).front();
  time_.Advance(delay - std::chrono::milliseconds(1));
  // The 50 ms are real time, in which a dial made too early would show up. The manual clock stands
  // one millisecond before the end of the delay.
  EXPECT_EQ(agent.NextPeer(std::chrono::milliseconds(50)), nullptr);
  time_.Advance(std::chrono::milliseconds(1));
  auto second = agent.NextPeer();
  ASSERT_NE(second, nullptr);
  // The log still holds the first session's line, hence the count of 2.
  ASSERT_TRUE(WaitForLog(texts::SessionUp, 2));
  EXPECT_NE(second->SessionId(), first->SessionId());
  ASSERT_TRUE(Stop());
}

TEST_F(AgentConnectionTest, FailedAttemptsGrowTheDelayUpToTwentySeconds) {
  // A port nobody listens on: every connect is refused.
  const ip::tcp::endpoint closed(ip::make_address("127.0.0.1"), testing::ClosedLoopbackPort());
  // This agent only supplies a valid key for the entry; its port is replaced below, so the refused
  // connect is the sole reason for failure.
  MeasurementAgent agent(AgentOptions());
  KnownAgent known = AgentFor(agent);
  known.TcpPort = closed.port();
  Start(known);

  const auto delays = Delays(7);
  // Each round waits for the failure line and then for the back-off to be pending, since an
  // advance made before the wait is armed would not count towards it. One millisecond short of the
  // delay the number of failures must stand still; the last millisecond releases the next attempt.
  for (std::size_t attempt = 0; attempt < delays.size(); ++attempt) {
    ASSERT_TRUE(WaitForLog(texts::ConnectionFailed, attempt + 1));
    ASSERT_TRUE(time_.WaitForPendingWaits(1));
    time_.Advance(delays[attempt] - std::chrono::milliseconds(1));
    EXPECT_EQ(log_.Count(std::string(texts::ConnectionFailed)), attempt + 1);
    time_.Advance(std::chrono::milliseconds(1));
  }
  // The cast drops the fraction: with the longest jitter the capped delay lies just under 20 s and
  // reads as 19.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(delays.back()).count(), 19);
  const auto failed = log_.WithMessage(std::string(texts::ConnectionFailed)).front();
  EXPECT_EQ(failed.Field("agent"), kAgentId);
  EXPECT_FALSE(failed.Field("err").value_or("").empty());
  ASSERT_TRUE(Stop());
  EXPECT_EQ(log_.Count(std::string(texts::SessionUp)), 0U);
}

TEST_F(AgentConnectionTest, ALongAgentIdIsCutInEveryLogLine) {
  // The panel chose it: 4 MiB, one ASCII byte and then two-byte
  // characters, so that byte 256 falls inside one.
  std::string id = "a";
  for (int i = 0; i < 2 * 1024 * 1024; ++i) id += "\xC3\xA9";
  const std::string shown = id.substr(0, 255);
  MeasurementAgent agent(AgentOptions());
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "a session" : "a failed connection");
    log_.Clear();
    stop_ = dravin::StopSource();
    KnownAgent known = AgentFor(agent);
    known.AgentId = id;
    if (!reachable) known.TcpPort = testing::ClosedLoopbackPort();
    Start(known);
    if (reachable) {
      auto peer = agent.NextPeer();
      ASSERT_NE(peer, nullptr);
      ASSERT_TRUE(WaitForLog(texts::SessionUp));
      peer->Close();
      ASSERT_TRUE(WaitForLog(texts::SessionEnded));
    } else {
      ASSERT_TRUE(WaitForLog(texts::ConnectionFailed));
    }
    ASSERT_TRUE(Stop());
    ASSERT_FALSE(log_.Entries().empty());
    for (const auto& entry : log_.Entries()) EXPECT_EQ(entry.Field("agent"), shown) << entry.Message;
  }
}

TEST_F(AgentConnectionTest, KeysThatCannotBeUsedAreLoggedAndRetried) {
  MeasurementAgent agent(AgentOptions());
  // Not base64; base64 of bytes that are no key.
  for (const std::string key : {"not base64!", "AAAA"}) {
    SCOPED_TRACE(key);
    // Both rounds share one log, so it is emptied to let the counts 1 and 2 below refer to this
    // key alone.
    log_.Clear();
    KnownAgent known = AgentFor(agent);
    known.PublicKey = key;
    // The previous round's source has already been stopped, and a token from it would end the new
    // run before its first attempt.
    stop_ = dravin::StopSource();
    Start(known);
    ASSERT_TRUE(WaitForLog(texts::ConnectionFailed));
    ASSERT_TRUE(time_.WaitForPendingWaits(1));
    // Start makes a new connection with its own back-off, so the first delay applies in each
    // round.
    time_.Advance(Delays(1).front());
    ASSERT_TRUE(WaitForLog(texts::ConnectionFailed, 2));
    ASSERT_TRUE(Stop());
    // The unusable key stays inside the retry loop: RunAsync ends because of the stop, not with an
    // exception.
    EXPECT_FALSE(run_.Error());
  }
}

TEST_F(AgentConnectionTest, AnIpv6EntryComesUpOverTheIpv6Loopback) {
  MeasurementAgentOptions options = AgentOptions();
  // The bind address, the host and the entry's IP version must agree: the IPv4 default of any one
  // of them would leave the probe and the agent on different families.
  options.Link.BindAddress = "::1";
  MeasurementAgent agent(options);
  KnownAgent known = AgentFor(agent, "::1");
  known.IpVersion = "ipv6";
  Start(known);
  auto peer = agent.NextPeer();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(WaitForLog(texts::SessionUp));
  EXPECT_EQ(peer->ClockRequests(), 5U);
  ASSERT_TRUE(Stop());
}

TEST_F(AgentConnectionTest, AnIpv6EntryFindsNoAddressInAnIpv4Literal) {
  MeasurementAgent agent(AgentOptions());
  KnownAgent known = AgentFor(agent);
  known.IpVersion = "ipv6";
  auto connection = std::make_shared<AgentConnection>(env_, known);
  dravin::Backoff backoff;
  // RunOnceAsync is a single attempt without the retry loop, so its exception reaches the caller
  // where RunAsync would log it and wait. The back-off is passed by pointer and has to live until
  // the attempt is over.
  auto attempt = dravin::Spawn(pool_.Executor(), connection->RunOnceAsync(&backoff, {}));
  ASSERT_TRUE(attempt.WaitFor(kFixtureWait));
  try {
    attempt.Get();
    FAIL() << "the attempt succeeded";
  } catch (const dravin::SocketException& e) {
    EXPECT_EQ(e.Error(), dravin::SocketError::HostNotFound);
  }
  // The attempt ends at choosing the address, so the agent, although it listens, sees no
  // connection.
  EXPECT_EQ(agent.NextPeer(std::chrono::milliseconds(50)), nullptr);
}

TEST_F(AgentConnectionTest, AStopDuringTheBackOffEndsTheLoopWithoutALogLine) {
  MeasurementAgent agent(AgentOptions());
  KnownAgent known = AgentFor(agent);
  known.PublicKey = "not base64!";
  Start(known);
  ASSERT_TRUE(WaitForLog(texts::ConnectionFailed));
  // Waiting for the pending back-off first makes sure the failed attempt is completely over. After
  // the Clear, a line in the log could come only from the stop.
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  log_.Clear();
  ASSERT_TRUE(Stop());
  EXPECT_FALSE(run_.Error());
  EXPECT_TRUE(log_.Entries().empty());
}

// --- name lookups behind a name server that never answers ------------------------------

TEST_F(AgentConnectionTest, ALookupThatNeverAnswersFailsAtItsLimitAndTheNextAttemptAsksAgain) {
  auto resolver = std::make_shared<dravin::testing::SilentNameResolver>();
  MeasurementAgent agent(AgentOptions());
  Start(AgentFor(agent, "agent.invalid"), resolver);
  ASSERT_TRUE(resolver->WaitForStarted(1));
  // The lookup's limit is the only wait.
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  time_.Advance(AgentConnection::ResolveTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(resolver->Pending(), 1U);
  EXPECT_EQ(log_.Count(std::string(texts::ConnectionFailed)), 0U);

  time_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitForLog(texts::ConnectionFailed));
  EXPECT_EQ(log_.WithMessage(std::string(texts::ConnectionFailed)).front().Field("agent"), kAgentId);
  EXPECT_TRUE(WaitUntil([&] { return resolver->Pending() == 0; }));

  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  time_.Advance(Delays(1).front());
  ASSERT_TRUE(resolver->WaitForStarted(2));
  for (const dravin::NameQuery& query : resolver->Queries()) {
    EXPECT_EQ(query.Host, "agent.invalid");
    EXPECT_EQ(query.Family, dravin::NameFamily::V4);
  }
  ASSERT_TRUE(Stop());
  EXPECT_EQ(log_.Count(std::string(texts::ConnectionFailed)), 1U);
}

TEST_F(AgentConnectionTest, AStopEndsAPendingLookupWithoutALogLineHoweverTheLookupEnds) {
  MeasurementAgent agent(AgentOptions());
  // As a resolver must end at the stop, and as Asio's ended a lookup once
  // its thread got to it: with the lookup's own error.
  const std::vector<std::optional<boost::system::error_code>> ends = {std::nullopt,
                                                                      boost::asio::error::host_not_found};
  for (const auto& end : ends) {
    SCOPED_TRACE(end ? end->message() : "the stop");
    log_.Clear();
    stop_ = dravin::StopSource();
    auto resolver = std::make_shared<dravin::testing::SilentNameResolver>(end);
    Start(AgentFor(agent, "agent.invalid"), resolver);
    ASSERT_TRUE(resolver->WaitForStarted(1));
    ASSERT_TRUE(Stop());
    EXPECT_FALSE(run_.Error());
    EXPECT_TRUE(log_.Entries().empty()) << log_.Entries().front().Message;
    EXPECT_EQ(resolver->Pending(), 0U);
  }
}

TEST_F(AgentConnectionTest, ASilentClockHoldsTheSessionForEachSamplesTimeOutWhileRequestsAreServed) {
  MeasurementAgentOptions options = AgentOptions();
  options.AnswerClock = false;
  MeasurementAgent agent(options);
  Start(AgentFor(agent));
  auto peer = agent.NextPeer();
  ASSERT_NE(peer, nullptr);

  // The first sample is now outstanding and will not be answered, so the session is not up yet
  // while the request below is made.
  ASSERT_TRUE(peer->WaitForClockRequests(1));
  // The receive loop already runs: the agent's own requests get answers.
  auto other = peer->Request("dravin.state.sync", boost::json::object{{"type", "other"}, {"version", 9}});
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->contains("result")) << boost::json::serialize(*other);
  // A state type the probe does not handle is still acknowledged with the version it was sent
  // with, and is not reported as rejected.
  EXPECT_EQ(other->at("result").as_object().at("applied_version").as_int64(), 9);
  EXPECT_TRUE(other->at("result").as_object().at("rejected").as_array().empty());

  // Each sample waits out its 15 s; a step taken before a request's
  // time-out was armed only costs one more step.
  std::chrono::seconds waited{0};
  // Five unanswered samples of 15 s each need at least 75 s, that is five steps. The limit of 20
  // leaves room for steps that came too early and still ends the loop if the session does not come
  // up.
  for (int step = 0; step < 20 && log_.Count(std::string(texts::SessionUp)) == 0; ++step) {
    // Read before the clock moves, so that the wait below can recognize the next sample's request.
    // Its result is ignored on purpose: if nothing happens within 500 ms, the loop takes another
    // step.
    const std::size_t asked = peer->ClockRequests();
    ASSERT_TRUE(time_.WaitForPendingWaits(1));
    time_.Advance(std::chrono::seconds(15));
    waited += std::chrono::seconds(15);
    WaitUntil([&] { return peer->ClockRequests() > asked || log_.Count(std::string(texts::SessionUp)) > 0; },
              std::chrono::milliseconds(500));
  }
  EXPECT_GE(waited, std::chrono::seconds(75));
  EXPECT_EQ(peer->ClockRequests(), 5U);
  ASSERT_TRUE(WaitForLog(texts::SessionUp));
  // With no sample answered there is nothing to estimate from; the session comes up all the same,
  // with offset 0.
  EXPECT_EQ(log_.WithMessage(std::string(texts::SessionUp)).front().Field("offset_us"), "0");
  ASSERT_TRUE(Stop());
}

TEST_F(AgentConnectionTest, AMalformedAckIdAmongGoodOnesStillFreesTheWindow) {
  // Two frames of 1.5 MiB: the second fits the 2 MiB window only once the
  // first is acknowledged.
  auto outbox = std::make_shared<dravin::Outbox>(AgentConnection::OutboxMaxBytes, dravin::Outbox::UnlimitedEntries);
  // One payload is 1,572,864 bytes and two are 3,145,728, against a window of 2,097,152.
  const std::vector<std::uint8_t> payload(1536 * 1024, 0x5A);
  dravin::Outbox::Id first{};
  // The last byte sets the ids apart from each other and from the default id, which is what
  // unreadable text turns into.
  first[15] = 1;
  dravin::Outbox::Id second{};
  second[15] = 2;
  outbox->Enqueue(17, first, payload);
  outbox->Enqueue(17, second, payload);
  // Taking the first frame puts it in flight. The second is refused because the window is full,
  // not because the outbox is empty.
  ASSERT_TRUE(outbox->TryTakeNext(AgentConnection::PumpWindowBytes).has_value());
  ASSERT_FALSE(outbox->TryTakeNext(AgentConnection::PumpWindowBytes).has_value());

  // The session is built by hand and the message goes straight to the router, so no agent and no
  // network are involved.
  ConnectionSession session(std::make_shared<const BlockEnv>(), outbox, *env_, pool_.Executor());
  // The bad id stands before the good one, so a handler that gave up at the first bad id would
  // leave the window blocked.
  const auto message = dravin::RpcMessage::Parse(
      R"({"jsonrpc":"2.0","method":"dravin.outbox.ack","params":{"ids":["not-a-chunk-id",")" +
      dravin::Outbox::IdText(first) + R"("]}})");
  const auto outcome = dravin::RunBlocking(
      pool_.Executor(), AgentConnection::SharedRouter()->DispatchCheckedAsync(session, message, dravin::StopToken{}));
  // The bad id does not count as a protocol violation either.
  EXPECT_FALSE(outcome.Violation);
  EXPECT_FALSE(outbox->Contains(first));
  EXPECT_TRUE(outbox->TryTakeNext(AgentConnection::PumpWindowBytes).has_value());
}

TEST_F(AgentConnectionTest, ALineTaskSetWithoutADocumentIsRefused) {
  MeasurementAgent agent(AgentOptions());
  Start(AgentFor(agent));
  auto peer = agent.NextPeer();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(WaitForLog(texts::SessionUp));

  // The document member is present but null, which is not the same as leaving it out. The refusal
  // comes as an error reply to this one request, with the machine-readable code in its data.
  auto answer = peer->Request("dravin.state.sync",
                              boost::json::object{{"type", "line_task_set"}, {"version", 3}, {"doc", nullptr}});
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->contains("error")) << boost::json::serialize(*answer);
  const auto& error = answer->at("error").as_object();
  EXPECT_EQ(error.at("message").as_string(), "line_task_set could not be parsed");
  EXPECT_EQ(error.at("data").as_object().at("code").as_string(), "dravin_invalid_params");
  ASSERT_TRUE(Stop());
}

TEST_F(AgentConnectionTest, MaintenanceResyncsTheClockAtTheFirstTickThirtySecondsOn) {
  // The probe's measurement clock follows the manual time here, so that the
  // thirty seconds are the manual clock's.
  const MonoClock manualClock(time_, [this] {
    // The clock function has to return microseconds, the unit in which the agent's clock is
    // stamped as well.
    return std::chrono::duration_cast<std::chrono::microseconds>(time_.MonotonicNow().time_since_epoch()).count();
  });
  // The replacement must come before Start, which hands env_ to the new connection.
  env_ = std::make_shared<const ConnectionEnv>(
      ConnectionEnv{probe_, "prb-1", ProbeLimits{}, directory_, manualClock, time_, log_});
  MeasurementAgent agent(AgentOptions());
  Start(AgentFor(agent));
  auto peer = agent.NextPeer();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(WaitForLog(texts::SessionUp));
  // These five belong to the start of the session and are the base for the counts in the loop.
  ASSERT_EQ(peer->ClockRequests(), 5U);

  for (std::size_t tick = 1; tick <= 6; ++tick) {
    // The maintenance wait has to be pending before the clock moves, or the tick would be lost and
    // the later ones would be off by one.
    ASSERT_TRUE(time_.WaitForPendingWaits(1));
    time_.Advance(AgentConnection::MaintainEvery);
    // Ticks 3 and 6 are the first ones 30 s after the last sync.
    const std::size_t expected = 5 + tick / 3;
    // Integer division gives 5, 5, 6, 6, 6, 7 expected requests for ticks 1 to 6. On the quiet
    // ticks the test waits 20 ms of real time for one request too many and expects not to see it.
    if (tick % 3 == 0) {
      EXPECT_TRUE(peer->WaitForClockRequests(expected)) << tick;
    } else {
      EXPECT_FALSE(peer->WaitForClockRequests(expected + 1, std::chrono::milliseconds(20))) << tick;
    }
    EXPECT_EQ(peer->ClockRequests(), expected) << tick;
  }
  ASSERT_TRUE(Stop());
}

}  // namespace
}  // namespace varnel
