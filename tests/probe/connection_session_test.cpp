// The connection session: test phases and line tasks over a catalogue of
// fake blocks (one that ends at its stop, one that fails at it, one that
// ignores it), each counting its flushes, under a manual clock; and one
// udp_echo phase through real blocks on loopback.

#include "varnel/probe/connection_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dravin/core/async_event.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "support/capture_sink.hpp"
#include "support/capturing_log.hpp"
#include "support/manual_time_provider.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_block_fixture.hpp"
#include "varnel/measurement/model/block_base.hpp"
#include "varnel/measurement/udp/udp_echo_blocks.hpp"
#include "varnel/probe/agent_directory.hpp"
#include "varnel/protocol/kinds.hpp"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using dravin::testing::CapturingLog;
using dravin::testing::ManualTimeProvider;
using dravin::testing::TempDir;
using testing::CaptureSink;
using testing::WaitUntil;
namespace texts = connection_session_texts;

// Chosen at compile time through MakeFake. The two failing behaviours throw only after their event
// has been noted, so the registry shows a stop or a flush even when it failed. A block that
// ignores its stop notes no stop and keeps Stopped() false.
enum class Behaviour { EndsAtStop, FailsAtStop, IgnoresStop, FailsAtFlush };

class FakeBlock;

// Every fake block made, numbered in the order their factories ran, and
// what happened to them, in order: "make 0", "stop 0", "flush 0".
class FakeRegistry {
 public:
  // The serial and the "make" event are taken under one lock, so two factories running at once
  // cannot get the same number or note their events in swapped order. The returned serial is the
  // block's index in blocks_.
  std::size_t Add(std::shared_ptr<FakeBlock> block) {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
    events_.push_back("make " + std::to_string(blocks_.size() - 1));
    return blocks_.size() - 1;
  }
  void Note(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy, so a test can compare the list while pool threads go on adding events.
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::shared_ptr<FakeBlock> Block(std::size_t serial) const {
    std::lock_guard lock(mutex_);
    return serial < blocks_.size() ? blocks_[serial] : nullptr;
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
  }
  std::vector<std::shared_ptr<FakeBlock>> Blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  // Emptying blocks_ also restarts the numbering at 0, which the tests rely on when they name
  // blocks by serial.
  void Clear() {
    std::lock_guard lock(mutex_);
    blocks_.clear();
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeBlock>> blocks_;
  std::vector<std::string> events_;
};

// One registry for the whole process, because the factories are plain functions with no captured
// state and have no other way to reach the running test. The fixture clears it before and after
// each test.
FakeRegistry& Fakes() {
  static FakeRegistry registry;
  return registry;
}

class FakeBlock final : public BlockBase {
 public:
  FakeBlock(std::shared_ptr<const BlockEnv> env, BlockSpec spec, Behaviour behaviour)
      : BlockBase(std::move(env), std::move(spec)), behaviour_(behaviour) {}

  void SetSerial(std::size_t serial) { serial_ = serial; }

  boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override {
    // Held in the coroutine's frame, so the block stays alive while it is suspended below, even if
    // the session has already dropped it.
    auto self = SharedFrom(this);
    if (behaviour_ == Behaviour::IgnoresStop) {
      co_await release_.WaitAsync();
      co_return;
    }
    co_await WaitUntilCancelledAsync(token);
    // Set before the event and before the throw: a test that sees "stop n", or the failure, can
    // rely on Stopped() being true.
    stopped_ = true;
    Fakes().Note("stop " + std::to_string(serial_));
    if (behaviour_ == Behaviour::FailsAtStop) throw dravin::IoException("the fake block failed at its stop");
  }

  // One empty fragment per flush, so that the sink sees the block's port.
  std::int32_t Flush(std::int32_t mode, std::int64_t sentCount) override {
    {
      // The block's own lock is released before the registry's is taken and before the fragment
      // goes out, so the two locks are not nested. The call is recorded ahead of a possible throw,
      // which lets tests count failed flushes too.
      std::lock_guard lock(mutex_);
      flushes_.emplace_back(mode, sentCount);
    }
    Fakes().Note("flush " + std::to_string(serial_));
    if (behaviour_ == Behaviour::FailsAtFlush) throw dravin::IoException("the fake block failed at its flush");
    Emit(RawStream{"msg", {}, 0}, "t1");
    return 1;
  }

  // Atomic because the tests poll it from their own thread while the block runs on the pool.
  bool Stopped() const { return stopped_; }
  std::vector<std::pair<std::int32_t, std::int64_t>> Flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
  }
  // Wakes a block that ignores its stop. For the other behaviours nothing waits on this event, so
  // the fixture can call it on all blocks alike.
  void Release() { release_.Set(); }

 private:
  const Behaviour behaviour_;
  std::size_t serial_ = 0;
  std::atomic<bool> stopped_{false};
  dravin::AsyncEvent release_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::int32_t, std::int64_t>> flushes_;
};

template <Behaviour B>
std::shared_ptr<IBlock> MakeFake(std::shared_ptr<const BlockEnv> env, BlockSpec spec) {
  // Add needs the finished block and hands out the number, so the serial can only be set
  // afterwards. No event can carry the wrong serial, because the block is not returned, and so not
  // run, before it is set.
  auto block = std::make_shared<FakeBlock>(std::move(env), std::move(spec), B);
  block->SetSerial(Fakes().Add(block));
  return block;
}

// The defaults suit tests that look at one thing: a non-zero port keeps the kind's own port out of
// play, and the test "t1" in phase 1 is enough where neither is compared.
TestPhaseStartParams Phase(std::string kind, boost::json::object params, std::uint32_t stream,
                           std::int32_t port = 5000, std::string test = "t1", std::int32_t phase = 1) {
  TestPhaseStartParams request;
  request.TestId = TestId(std::move(test));
  request.Phase = phase;
  request.Kind = std::move(kind);
  request.Params = std::move(params);
  request.StreamId = stream;
  request.Port = port;
  return request;
}

LineTask Task(std::string id, std::string kind, boost::json::object params, std::uint32_t stream,
              std::int32_t port = 5000) {
  LineTask task;
  task.Id = TaskId(std::move(id));
  task.Kind = std::move(kind);
  task.Params = std::move(params);
  task.StreamId = stream;
  task.Port = port;
  return task;
}

LineTaskSet Set(std::vector<LineTask> tasks) {
  LineTaskSet set;
  set.Tasks = std::move(tasks);
  return set;
}

// Flattens each refusal to "id:reason" and keeps the order, so a comparison checks the order of
// the refusals along with their content.
std::vector<std::string> Texts(const std::vector<dravin::RejectedItem>& rejected) {
  std::vector<std::string> texts;
  for (const auto& item : rejected) texts.push_back(item.Id + ":" + item.Reason);
  return texts;
}

// The session's own environment over a fake catalogue: every kind of the
// real one with its flags and directions, its dialer (and listener, where
// the kind has one) a fake that ends at its stop.
class ConnectionSessionTest : public ::testing::Test {
 protected:
  // The registry is cleared first, so that the test's first block is number 0. Each pair is a
  // copy, so swapping in the fakes leaves the real catalogue as it was. The block environment is
  // completed before MakeSession hands it to the session.
  ConnectionSessionTest() {
    Fakes().Clear();
    for (BlockPair pair : BlockCatalog::All()) {
      pair.Dialer = &MakeFake<Behaviour::EndsAtStop>;
      pair.Listener = pair.Kind == kind_ids::IcmpEcho ? nullptr : &MakeFake<Behaviour::EndsAtStop>;
      pairs_.emplace(pair.Kind, pair);
    }
    blockEnv_->Clock = testing::ManualMonoClock(time_);
    blockEnv_->Log = &log_;
    blockEnv_->Sink = sink_;
    MakeSession(ProbeLimits{});
  }

  // Order matters here. Releasing the blocks lets one that ignored its stop finish, so it is not
  // left suspended when the pool is joined. The registry is emptied last, once the pool threads
  // can no longer add events, and that drops its references to the blocks.
  ~ConnectionSessionTest() override {
    for (const auto& block : Fakes().Blocks()) block->Release();
    session_.reset();
    pool_.Join();
    Fakes().Clear();
  }

  void MakeSession(ProbeLimits limits) {
    session_.reset();
    env_ = std::make_unique<ConnectionEnv>(ConnectionEnv{identity_, "prb-1", limits, directory_, clock_, time_, log_});
    session_ = MakeSessionOn(*env_);
  }

  // Another session of the same probe: it shares the environment's budget.
  std::unique_ptr<ConnectionSession> MakeSessionOn(const ConnectionEnv& env) {
    return std::make_unique<ConnectionSession>(
        blockEnv_, outbox_, env, pool_.Executor(), [this](std::string_view kind) -> const BlockPair* {
          const auto it = pairs_.find(std::string(kind));
          return it == pairs_.end() ? nullptr : &it->second;
        });
  }

  void SetDialer(std::string_view kind, BlockFactory factory) { pairs_.at(std::string(kind)).Dialer = factory; }

  // Blocks the test thread until the task is done, so it suits only tasks that need no step of the
  // manual clock: nobody would be left to advance it. Ending a running phase has such a wait and
  // goes through End or Spawn instead.
  template <class T>
  T Run(boost::asio::awaitable<T> task) {
    return dravin::RunBlocking(pool_.Executor(), std::move(task));
  }

  std::vector<dravin::RejectedItem> Apply(std::vector<LineTask> tasks) {
    return Run(session_->ApplyAsync(Set(std::move(tasks))));
  }

  // Ends the phase of `stream`: lets its grace pass on the manual clock.
  std::int32_t End(std::uint32_t stream, std::int64_t sent, std::chrono::milliseconds grace) {
    // No other wait may be parked at this point. Otherwise the wait for one pending wait below
    // would be met by that one, and the clock could move before the grace had begun, leaving the
    // phase end stuck.
    EXPECT_EQ(time_.PendingWaits(), 0u);
    TestPhaseEndParams request;
    request.StreamId = stream;
    request.SentCount = sent;
    auto task = dravin::Spawn(pool_.Executor(), session_->EndPhaseAsync(request, {}));
    EXPECT_TRUE(time_.WaitForPendingWaits(1));
    time_.Advance(grace);
    // Throws after the time limit instead of calling Get, which would block the test on a phase
    // end that does not finish.
    if (!task.WaitFor(dravin::testing::kFixtureWait)) throw std::runtime_error("the phase end did not finish");
    return task.Get();
  }

  // Turns the registry's null for an unknown serial into an exception, so a wrong number fails the
  // test with a message and not with a null dereference.
  std::shared_ptr<FakeBlock> Fake(std::size_t serial) const {
    auto block = Fakes().Block(serial);
    if (!block) throw std::out_of_range("no fake block " + std::to_string(serial));
    return block;
  }

  std::vector<std::string> LineIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, running] : session_->Lines()) ids.push_back(id.ToString());
    return ids;
  }

  // The order of these members matters: directory_ is built from dir_ and log_, and clock_ from
  // time_. The session comes last, so it is destroyed before the things it was given.
  TempDir dir_;
  CapturingLog log_;
  ManualTimeProvider time_;
  dravin::NodeIdentity identity_ = dravin::NodeIdentity::Create();
  AgentDirectory directory_{dravin::ConfigStore(dir_.Path()), dir_.Path(), log_};
  const MonoClock clock_{time_};
  std::unique_ptr<ConnectionEnv> env_;
  std::map<std::string, BlockPair> pairs_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<BlockEnv> blockEnv_ = std::make_shared<BlockEnv>();
  std::shared_ptr<dravin::Outbox> outbox_ =
      std::make_shared<dravin::Outbox>(dravin::Outbox::AgentSessionMaxBytes, dravin::Outbox::UnlimitedEntries);
  // After the time source, so that no wait is left parked on it.
  dravin::WorkerPool pool_{2};
  std::unique_ptr<ConnectionSession> session_;
};

TEST_F(ConnectionSessionTest, EachStartCheckRefusesInTurnAndStartsNothing) {
  struct Case {
    const char* Name;
    TestPhaseStartParams Request;
  };
  // The packet rate is the bit rate divided by the bits in a packet. 100 Mbit/s in 500-byte
  // packets makes 25,000 a second, over the default 20,000, and size 0 counted as one byte makes
  // 125,000. 100.5 Mbit/s in 1250-byte packets is just 10,050 a second, so there the bit rate
  // refuses. 0.05 Mbit/s is within both limits and fails on the parameter's own range.
  const std::vector<Case> refused = {
      {"no listener", Phase("icmp_echo", {}, 2)},
      {"unknown kind", Phase("nope", {}, 2)},
      {"kind in capitals", Phase("UDP_ECHO", {}, 2)},
      {"train direction", Phase("udp_train", {{"direction", "fwd"}, {"mbps", 10}, {"size", 500}}, 2)},
      {"bulk direction", Phase("tcp_bulk", {{"direction", "bidir"}}, 2)},
      {"train rate", Phase("udp_train", {{"mbps", 100.5}, {"size", 1250}}, 2)},
      {"train packet rate", Phase("udp_train", {{"mbps", 100}, {"size", 500}}, 2)},
      {"train packet rate, size 0 counts as 1", Phase("udp_train", {{"mbps", 1}, {"size", 0}}, 2)},
      {"parameter out of range", Phase("udp_echo", {{"rate_hz", 0}}, 2)},
      {"parameter the kind lacks", Phase("udp_echo", {{"rate", 5}}, 2)},
      {"train mbps below its range", Phase("udp_train", {{"mbps", 0.05}, {"size", 500}}, 2)},
      // No direction to check, and no value for the parameter either.
      {"direction null", Phase("udp_train", {{"direction", nullptr}, {"mbps", 1}, {"size", 200}}, 2)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(session_->TryStartPhase(c.Request));
  }
  // A refusal must leave no trace: no factory was called and no stream id was taken.
  EXPECT_EQ(Fakes().Count(), 0u);
  EXPECT_TRUE(session_->Phases().empty());

  // The stream id in use comes first, before the kind is even looked at.
  ASSERT_TRUE(session_->TryStartPhase(Phase("udp_echo", {}, 7)));
  EXPECT_FALSE(session_->TryStartPhase(Phase("tcp_echo", {}, 7)));
  EXPECT_FALSE(session_->TryStartPhase(Phase("icmp_echo", {}, 7)));
  EXPECT_EQ(Fakes().Count(), 1u);
  EXPECT_EQ(End(7, 0, ConnectionSession::PhaseGrace), 1);
  // The ended phase has given its stream id back, so another kind can start under it.
  EXPECT_TRUE(session_->TryStartPhase(Phase("tcp_echo", {}, 7)));
}

TEST_F(ConnectionSessionTest, AcceptsTrainsUpToTheLimitsAsSentAndEveryDirectionAPairAllows) {
  struct Case {
    const char* Name;
    TestPhaseStartParams Request;
  };
  const std::vector<Case> accepted = {
      {"train at exactly the packet rate", Phase("udp_train", {{"mbps", 80}, {"size", 500}}, 1)},
      {"train reverse", Phase("udp_train", {{"direction", "rev"}, {"mbps", 10}, {"size", 1250}}, 2)},
      {"bulk forward", Phase("tcp_bulk", {{"direction", "fwd"}}, 5)},
  };
  // Each in a session of its own: the first alone takes the whole packet
  // rate of the probe.
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.Name);
    MakeSession(ProbeLimits{});
    EXPECT_TRUE(session_->TryStartPhase(c.Request));
    EXPECT_EQ(session_->Phases().size(), 1u);
  }
  EXPECT_EQ(Fakes().Count(), accepted.size());
}

TEST_F(ConnectionSessionTest, TrainLimitsComeFromTheConnectionEnvAndMalformedValuesFailTheRequest) {
  MakeSession(ProbeLimits{50.0, 1000});
  EXPECT_FALSE(session_->TryStartPhase(Phase("udp_train", {{"mbps", 50.5}, {"size", 1250}}, 1)));
  // 2 Mbit/s of 250-byte packets: exactly 1000 a second.
  EXPECT_TRUE(session_->TryStartPhase(Phase("udp_train", {{"mbps", 2}, {"size", 250}}, 2)));
  // One byte less per packet makes about 1,004 packets a second, just over the limit of 1,000.
  EXPECT_FALSE(session_->TryStartPhase(Phase("udp_train", {{"mbps", 2}, {"size", 249}}, 3)));

  // These throw where the cases above return false: a value that cannot be read at all is an error
  // in the request, not a refusal. 500.0 is a floating-point number in JSON terms and so no
  // integer, and the last size is the largest unsigned 64-bit value, which a signed one cannot
  // hold.
  const std::vector<std::pair<const char*, TestPhaseStartParams>> failing = {
      {"direction neither text nor null", Phase("udp_echo", {{"direction", 5}}, 4)},
      {"train without mbps", Phase("udp_train", {{"size", 500}}, 4)},
      {"train without size", Phase("udp_train", {{"mbps", 1}}, 4)},
      {"mbps as text", Phase("udp_train", {{"mbps", "1"}, {"size", 500}}, 4)},
      {"size with a fraction", Phase("udp_train", {{"mbps", 1}, {"size", 500.0}}, 4)},
      {"size beyond 64 bits", Phase("udp_train", {{"mbps", 1}, {"size", 18446744073709551615ULL}}, 4)},
  };
  for (const auto& [name, request] : failing) {
    SCOPED_TRACE(name);
    EXPECT_THROW(session_->TryStartPhase(request), dravin::InvalidDataException);
  }
  TestPhaseStartParams noParams = Phase("udp_train", {}, 4);
  // Removes the parameters altogether, which is not the same as the empty object that Phase put
  // there.
  noParams.Params.reset();
  EXPECT_THROW(session_->TryStartPhase(noParams), dravin::InvalidDataException);
  // The one accepted train is still the only block made, so the requests that threw had not
  // reached a factory.
  EXPECT_EQ(Fakes().Count(), 1u);
}

TEST_F(ConnectionSessionTest, AtMostSixteenPhasesRunInOneSession) {
  for (std::uint32_t stream = 1; stream <= ConnectionSession::MaxPhases; ++stream) {
    ASSERT_TRUE(session_->TryStartPhase(Phase("udp_echo", {}, stream))) << stream;
  }
  EXPECT_FALSE(session_->TryStartPhase(Phase("udp_echo", {}, 17)));
  EXPECT_FALSE(session_->TryStartPhase(Phase("connect", {}, 18, 5000, "t2")));
  EXPECT_EQ(Fakes().Count(), ConnectionSession::MaxPhases);
  EXPECT_EQ(session_->Phases().size(), ConnectionSession::MaxPhases);

  // Line tasks have places of their own, and another agent's session its own phases.
  EXPECT_TRUE(Apply({Task("a", "udp_echo", {}, 40)}).empty());
  auto other = MakeSessionOn(*env_);
  EXPECT_TRUE(other->TryStartPhase(Phase("udp_echo", {}, 1)));
  Run(other->StopAllAsync());

  // An ended phase gives its place back.
  EXPECT_EQ(End(3, 0, ConnectionSession::PhaseGrace), 1);
  EXPECT_TRUE(session_->TryStartPhase(Phase("udp_echo", {}, 17)));
  EXPECT_FALSE(session_->TryStartPhase(Phase("udp_echo", {}, 18)));
}

// The packet rates of every block of every session of the probe add up to
// at most max_total_pps; what would pass it is refused, what runs keeps
// running, and a stopped block gives its rate back.
TEST_F(ConnectionSessionTest, PacketRatesOfEverySessionShareOneTotal) {
  MakeSession(ProbeLimits{100.0, 1000});
  // 4 x 200 + 150 + 50: the total reached exactly, over phases and line tasks.
  for (std::uint32_t stream = 1; stream <= 4; ++stream) {
    ASSERT_TRUE(session_->TryStartPhase(Phase("udp_echo", {{"rate_hz", 200}}, stream))) << stream;
  }
  ASSERT_TRUE(Apply({Task("a", "tcp_echo", {{"rate_hz", 150}}, 10)}).empty());
  auto other = MakeSessionOn(*env_);
  ASSERT_TRUE(other->TryStartPhase(Phase("udp_echo", {{"rate_hz", 50}}, 1)));
  EXPECT_EQ(env_->Budget->Total().Pps, 1000.0);

  // Passed by one packet a second (a connect's 1 a second, a hold's 1/5):
  // refused in every session, in both forms.
  EXPECT_FALSE(session_->TryStartPhase(Phase("udp_echo", {{"rate_hz", 1}}, 5)));
  EXPECT_FALSE(other->TryStartPhase(Phase("connect", {{"per_minute", 60}}, 2)));
  EXPECT_FALSE(other->TryStartPhase(Phase("hold", {{"heartbeat_s", 5}}, 2)));
  EXPECT_EQ(Texts(Apply({Task("a", "tcp_echo", {{"rate_hz", 150}}, 10), Task("b", "udp_echo", {{"rate_hz", 1}}, 11)})),
            (std::vector<std::string>{"b:budget_exceeded"}));
  // A bulk transfer counts no packets.
  EXPECT_TRUE(other->TryStartPhase(Phase("tcp_bulk", {}, 3)));
  EXPECT_EQ(session_->Phases().size(), 4u);
  EXPECT_EQ(LineIds(), (std::vector<std::string>{"a"}));
  for (std::size_t serial = 0; serial < Fakes().Count(); ++serial) EXPECT_FALSE(Fake(serial)->Stopped()) << serial;

  // Each way out gives its rate back, exactly: an end, an abort, a task
  // dropped from the set, a tear-down.
  EXPECT_EQ(End(4, 0, ConnectionSession::PhaseGrace), 1);
  EXPECT_EQ(env_->Budget->Total().Pps, 800.0);
  EXPECT_TRUE(other->TryStartPhase(Phase("udp_echo", {{"rate_hz", 200}}, 4)));
  EXPECT_FALSE(session_->TryStartPhase(Phase("udp_echo", {{"rate_hz", 1}}, 5)));
  Run(session_->AbortAsync(TestId("t1")));
  EXPECT_EQ(env_->Budget->Total().Pps, 400.0);
  EXPECT_TRUE(Apply({}).empty());
  EXPECT_EQ(env_->Budget->Total().Pps, 250.0);
  Run(other->StopAllAsync());
  EXPECT_EQ(env_->Budget->Total(), LoadBudget::Load{});
  EXPECT_TRUE(session_->TryStartPhase(Phase("udp_echo", {{"rate_hz", 200}}, 1)));
}

// A line task that replaces a running one competes with it while both
// run: a change that only fits once the old block is gone is refused, and
// the old one is stopped, since the set no longer names it.
TEST_F(ConnectionSessionTest, AReplacedLineTaskGivesBackItsRateOnceStopped) {
  MakeSession(ProbeLimits{100.0, 300});
  ASSERT_TRUE(Apply({Task("a", "udp_echo", {{"rate_hz", 100}}, 1)}).empty());
  EXPECT_TRUE(Apply({Task("a", "udp_echo", {{"rate_hz", 200}}, 1)}).empty());
  EXPECT_EQ(env_->Budget->Total().Pps, 200.0);
  EXPECT_EQ(Texts(Apply({Task("a", "udp_echo", {{"rate_hz", 150}}, 1)})),
            (std::vector<std::string>{"a:budget_exceeded"}));
  EXPECT_TRUE(session_->Lines().empty());
  EXPECT_EQ(env_->Budget->Total(), LoadBudget::Load{});
  // A repeated id holds one place in the budget, that of its later form.
  MakeSession(ProbeLimits{100.0, 250});
  EXPECT_TRUE(Apply({Task("b", "udp_echo", {{"rate_hz", 100}}, 2), Task("b", "udp_echo", {{"rate_hz", 200}}, 2)}).empty());
  EXPECT_EQ(env_->Budget->Total().Pps, 200.0);
}

// The rates of every running train add up to at most max_test_mbps, for
// phases and line tasks alike.
TEST_F(ConnectionSessionTest, TrainRatesShareOneTotalAndLineTaskTrainsAreChecked) {
  // Alone, a line-task train above the limit is refused like the phase.
  EXPECT_EQ(Texts(Apply({Task("fast", "udp_train", {{"mbps", 1000.0}, {"size", 1400}}, 1)})),
            (std::vector<std::string>{"fast:budget_exceeded"}));
  EXPECT_EQ(Texts(Apply({Task("dense", "udp_train", {{"mbps", 100.0}, {"size", 500}}, 1)})),
            (std::vector<std::string>{"dense:budget_exceeded"}));
  EXPECT_EQ(Fakes().Count(), 0u);

  ASSERT_TRUE(session_->TryStartPhase(Phase("udp_train", {{"mbps", 60}, {"size", 1250}}, 1)));
  // The defaults of a line task count: 10 Mbit/s.
  EXPECT_TRUE(Apply({Task("a", "udp_train", {}, 2)}).empty());
  auto other = MakeSessionOn(*env_);
  EXPECT_TRUE(other->TryStartPhase(Phase("udp_train", {{"mbps", 30}, {"size", 1250}}, 1)));
  EXPECT_EQ(env_->Budget->Total().TrainMbps, 100.0);
  EXPECT_FALSE(other->TryStartPhase(Phase("udp_train", {{"mbps", 0.1}, {"size", 200}}, 2)));
  EXPECT_EQ(Texts(Apply({Task("a", "udp_train", {}, 2), Task("b", "udp_train", {{"mbps", 0.1}}, 3)})),
            (std::vector<std::string>{"b:budget_exceeded"}));
  Run(other->StopAllAsync());
  EXPECT_TRUE(session_->TryStartPhase(Phase("udp_train", {{"mbps", 30}, {"size", 1250}}, 3)));
}

// Each bulk stream is a connection of its own: a session holds at most one
// bulk block's worth of them, phases and line tasks together.
TEST_F(ConnectionSessionTest, BulkStreamsOfPhasesAndLineTasksShareOneBound) {
  ASSERT_TRUE(session_->TryStartPhase(Phase("tcp_bulk", {{"streams", 10}}, 1)));
  ASSERT_TRUE(Apply({Task("a", "tcp_bulk", {{"streams", 6}}, 2)}).empty());
  EXPECT_FALSE(session_->TryStartPhase(Phase("tcp_bulk", {{"streams", 1}}, 3)));
  EXPECT_EQ(Texts(Apply({Task("a", "tcp_bulk", {{"streams", 6}}, 2), Task("b", "tcp_bulk", {{"streams", 1}}, 4)})),
            (std::vector<std::string>{"b:budget_exceeded"}));
  // Other kinds still start, and another agent's session has its own bound.
  EXPECT_TRUE(session_->TryStartPhase(Phase("tcp_echo", {}, 5)));
  auto other = MakeSessionOn(*env_);
  EXPECT_TRUE(other->TryStartPhase(Phase("tcp_bulk", {{"streams", 16}}, 1)));
  Run(other->StopAllAsync());
  EXPECT_EQ(Fakes().Count(), 4u);

  // An ended phase gives its streams back.
  EXPECT_EQ(End(1, 0, ConnectionSession::PhaseGrace), 1);
  EXPECT_TRUE(Apply({Task("a", "tcp_bulk", {{"streams", 6}}, 2), Task("b", "tcp_bulk", {{"streams", 10}}, 4)}).empty());
  EXPECT_FALSE(session_->TryStartPhase(Phase("tcp_bulk", {{"streams", 1}}, 3)));
}

TEST_F(ConnectionSessionTest, APhaseAndALineTaskNeverShareAStreamId) {
  ASSERT_TRUE(Apply({Task("a", "udp_echo", {}, 7)}).empty());
  EXPECT_FALSE(session_->TryStartPhase(Phase("udp_echo", {}, 7)));
  ASSERT_TRUE(session_->TryStartPhase(Phase("tcp_echo", {}, 8)));
  EXPECT_EQ(Texts(Apply({Task("a", "udp_echo", {}, 7), Task("b", "udp_echo", {}, 8)})),
            (std::vector<std::string>{"b:invalid_params"}));
  EXPECT_EQ(LineIds(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Fakes().Count(), 2u);
  // Once the phase has ended its stream id is free for a line task again.
  EXPECT_EQ(End(8, 0, ConnectionSession::PhaseGrace), 1);
  EXPECT_TRUE(Apply({Task("a", "udp_echo", {}, 7), Task("b", "udp_echo", {}, 8)}).empty());
}

TEST_F(ConnectionSessionTest, PhaseEndWaitsTheKindsGraceThenStopsAndFlushesOnceFinally) {
  ASSERT_TRUE(session_->TryStartPhase(Phase("udp_train", {{"mbps", 10}, {"size", 1250}}, 1, 5000, "t9", 4)));
  ASSERT_TRUE(session_->TryStartPhase(Phase("tcp_bulk", {}, 2, 5000, "t9", 5)));

  const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> graces = {
      {1, ConnectionSession::TrainGrace}, {2, ConnectionSession::PhaseGrace}};
  for (const auto& [stream, grace] : graces) {
    SCOPED_TRACE(stream);
    // Streams 1 and 2 were started in that order, so their blocks have the serials 0 and 1.
    const auto block = Fake(stream - 1);
    TestPhaseEndParams request;
    request.TestId = TestId("someone else's");  // not compared
    request.StreamId = stream;
    request.SentCount = 4321;
    auto task = dravin::Spawn(pool_.Executor(), session_->EndPhaseAsync(request, {}));
    // The clock may move only once the grace is parked on it. An earlier advance would pass before
    // the wait began, and the millisecond checks below would then measure the wrong span.
    ASSERT_TRUE(time_.WaitForPendingWaits(1));
    // The phase leaves the table when its grace begins, not when it ends: one phase is left during
    // the first round and none during the second.
    EXPECT_EQ(session_->Phases().size(), 2u - stream);
    // One millisecond short of the grace the block must still run unflushed. The next millisecond
    // completes it, which pins the exact length for both kinds.
    time_.Advance(grace - 1ms);
    EXPECT_FALSE(block->Stopped());
    EXPECT_TRUE(block->Flushes().empty());
    time_.Advance(1ms);
    EXPECT_EQ(task.Get(), 1);
    EXPECT_TRUE(block->Stopped());
    EXPECT_EQ(block->Flushes(), (std::vector<std::pair<std::int32_t, std::int64_t>>{{IBlock::FlushFinal, 4321}}));
  }
  const auto fragments = sink_->Fragments();
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_EQ(fragments[0].Kind, "udp_train");
  // The scope comes from the start request. The other test id given at the end has no effect on
  // where the fragment belongs.
  EXPECT_EQ(fragments[0].Scope, FragmentScope::ForPhase(TestId("t9"), 4));
  EXPECT_EQ(fragments[1].Scope, FragmentScope::ForPhase(TestId("t9"), 5));

  // Nothing runs under either stream any more: 0 at once, without a wait.
  TestPhaseEndParams again;
  again.StreamId = 1;
  EXPECT_EQ(Run(session_->EndPhaseAsync(again, {})), 0);
  EXPECT_EQ(Fakes().Count(), 2u);
}

TEST_F(ConnectionSessionTest, AbortStopsEveryPhaseOfTheTestWithoutAFlush) {
  ASSERT_TRUE(session_->TryStartPhase(Phase("udp_echo", {}, 1, 5000, "a")));
  ASSERT_TRUE(session_->TryStartPhase(Phase("tcp_echo", {}, 2, 5000, "b")));
  ASSERT_TRUE(session_->TryStartPhase(Phase("connect", {}, 3, 5000, "a")));

  // Tests "a" and "b" are interleaved on purpose, so the abort has to pass over stream 2 and still
  // reach stream 3. It has no grace, which is why it can run without a step of the clock.
  Run(session_->AbortAsync(TestId("a")));
  EXPECT_TRUE(Fake(0)->Stopped());
  EXPECT_FALSE(Fake(1)->Stopped());
  EXPECT_TRUE(Fake(2)->Stopped());
  const auto phases = session_->Phases();
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases[0].first, 2u);
  // The running block is taken from the entry itself, so this compares the test and the kind and
  // leaves the pointer out of it.
  EXPECT_EQ(phases[0].second, (ConnectionSession::PhaseState{TestId("b"), "tcp_echo", phases[0].second.Running}));
  EXPECT_EQ(phases[0].second.ToString(), "PhaseState { Test = b, Kind = tcp_echo, Running = RunningBlock }");

  TestPhaseEndParams end;
  end.StreamId = 1;
  EXPECT_EQ(Run(session_->EndPhaseAsync(end, {})), 0);
  end.StreamId = 3;
  EXPECT_EQ(Run(session_->EndPhaseAsync(end, {})), 0);
  // Ending the aborted streams finds nothing and answers 0, so their blocks are not flushed late
  // either.
  EXPECT_TRUE(Fake(0)->Flushes().empty());
  EXPECT_TRUE(Fake(2)->Flushes().empty());
  EXPECT_EQ(sink_->Count(), 0u);
}

TEST_F(ConnectionSessionTest, LineTaskSetIsClassifiedInItsOrderWithinTheBudget) {
  std::vector<LineTask> tasks = {
      Task("ping", "icmp_echo", {}, 1),
      Task("bad", "udp_echo", {{"rate_hz", 500}}, 2),
      Task("nope", "unknown", {}, 3),
      Task("twice", "udp_echo", {{"rate_hz", 5}}, 4),
  };
  for (int i = 0; i < 16; ++i) tasks.push_back(Task("t" + std::to_string(i), "connect", {}, 10 + i));
  // The 17th place: refused even for an id already stored.
  tasks.push_back(Task("twice", "udp_echo", {{"rate_hz", 6}}, 4));
  tasks.push_back(Task("t16", "connect", {}, 26));
  // Refused tasks take no place in the budget. "ping", "bad" and "nope" fall out, "twice" takes
  // the first place and t0 to t14 the other fifteen, so t15 is the first one over the limit of 16.
  // The refusals come back in the order of the set.
  const auto rejected = Apply(tasks);
  EXPECT_EQ(Texts(rejected), (std::vector<std::string>{"ping:unsupported", "bad:invalid_params", "nope:unsupported",
                                                       "t15:budget_exceeded", "twice:budget_exceeded",
                                                       "t16:budget_exceeded"}));
  EXPECT_EQ(session_->Lines().size(), ConnectionSession::MaxLines);
  EXPECT_EQ(Fakes().Count(), ConnectionSession::MaxLines);

  // A repeated id within the budget replaces the earlier BlockSpec in its place.
  const auto again = Apply({Task("r", "udp_echo", {{"rate_hz", 5}}, 4), Task("s", "connect", {}, 5),
                            Task("r", "udp_echo", {{"rate_hz", 7}}, 4)});
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(LineIds(), (std::vector<std::string>{"r", "s"}));
  // The parts are the stream id, the kind, the port in use and the parameters with their defaults
  // filled in. The rate of 7 shows that the later task won. The port given with the task stands in
  // the third part and leaves the "port" parameter at its default.
  EXPECT_EQ(session_->Lines().at(0).second->Fingerprint(), "4|udp_echo|5000|port=7443,rate_hz=7,size=64");
}

TEST_F(ConnectionSessionTest, ReappliedSetsKeepEqualTasksAndReplaceChangedOnesNewFirst) {
  const std::vector<LineTask> first = {Task("a", "udp_echo", {}, 1), Task("b", "connect", {{"tls", true}}, 2),
                                       Task("c", "hold", {}, 3), Task("x", "icmp_echo", {}, 9)};
  EXPECT_EQ(Texts(Apply(first)), (std::vector<std::string>{"x:unsupported"}));
  EXPECT_EQ(Fakes().Events(), (std::vector<std::string>{"make 0", "make 1", "make 2"}));

  // The same set, its parameters given in another order or at their
  // defaults: nothing is stopped, started or flushed; the refusal again.
  const std::vector<LineTask> same = {Task("c", "hold", {{"heartbeat_s", 30}}, 3), Task("x", "icmp_echo", {}, 9),
                                      Task("b", "connect", {{"tls", true}}, 2), Task("a", "udp_echo", {}, 1)};
  EXPECT_EQ(Texts(Apply(same)), (std::vector<std::string>{"x:unsupported"}));
  // Still the three "make" events from the first set. The order of the tasks does not count, and a
  // heartbeat of 30 written out equals the default that was left out before.
  EXPECT_EQ(Fakes().Events().size(), 3u);

  // b changes a parameter, c its port, a goes away, d is new: the new
  // blocks start first, then the old ones stop and flush once, one by one.
  const std::vector<LineTask> changed = {Task("b", "connect", {{"tls", false}}, 2), Task("c", "hold", {}, 3, 6000),
                                         Task("d", "tcp_echo", {}, 4)};
  // The old blocks go in the order of the old set, a, b, c. Each is flushed after its stop, so
  // that rows recorded up to the end are still shipped, and before the next one is stopped.
  EXPECT_TRUE(Apply(changed).empty());
  EXPECT_EQ(Fakes().Events(),
            (std::vector<std::string>{"make 0", "make 1", "make 2", "make 3", "make 4", "make 5", "stop 0", "flush 0",
                                      "stop 1", "flush 1", "stop 2", "flush 2"}));
  for (std::size_t old = 0; old < 3; ++old) {
    EXPECT_EQ(Fake(old)->Flushes(), (std::vector<std::pair<std::int32_t, std::int64_t>>{{IBlock::FlushPeriodic, 0}}));
  }
  EXPECT_EQ(LineIds(), (std::vector<std::string>{"b", "c", "d"}));
  // One fragment for each block that went, the first under the id of task a, which the new set no
  // longer contains.
  ASSERT_EQ(sink_->Count(), 3u);
  EXPECT_EQ(sink_->Fragments()[0].Scope, FragmentScope::ForTask(TaskId("a")));

  // The empty set stops and flushes everything.
  EXPECT_TRUE(Apply({}).empty());
  EXPECT_TRUE(session_->Lines().empty());
  for (std::size_t serial = 3; serial < 6; ++serial) {
    EXPECT_TRUE(Fake(serial)->Stopped());
    EXPECT_EQ(Fake(serial)->Flushes().size(), 1u);
  }
}

TEST_F(ConnectionSessionTest, FlushLinesFlushesEveryLineTaskAndNoPhase) {
  ASSERT_TRUE(Apply({Task("a", "udp_echo", {}, 1), Task("b", "connect", {}, 2)}).empty());
  ASSERT_TRUE(session_->TryStartPhase(Phase("tcp_echo", {}, 3)));
  // Two calls must give two periodic flushes with a sent count of 0. The phase's block, serial 2,
  // stays untouched, because a phase is flushed when it ends.
  session_->FlushLines();
  session_->FlushLines();
  const std::vector<std::pair<std::int32_t, std::int64_t>> twice = {{IBlock::FlushPeriodic, 0},
                                                                     {IBlock::FlushPeriodic, 0}};
  EXPECT_EQ(Fake(0)->Flushes(), twice);
  EXPECT_EQ(Fake(1)->Flushes(), twice);
  EXPECT_TRUE(Fake(2)->Flushes().empty());
  EXPECT_FALSE(Fake(0)->Stopped());
}

TEST_F(ConnectionSessionTest, StopAllStopsLinesThenPhasesWithoutFlushingAndLetsNothingStartAfter) {
  // The phase is started before the line tasks, so that the stop order 1, 2, 0 below can only come
  // from the rule that lines go first, not from the order of starting.
  ASSERT_TRUE(session_->TryStartPhase(Phase("tcp_echo", {}, 3)));
  ASSERT_TRUE(Apply({Task("a", "udp_echo", {}, 1), Task("b", "connect", {}, 2)}).empty());
  Run(session_->StopAllAsync());
  EXPECT_EQ(Fakes().Events(),
            (std::vector<std::string>{"make 0", "make 1", "make 2", "stop 1", "stop 2", "stop 0"}));
  EXPECT_TRUE(session_->Lines().empty());
  EXPECT_TRUE(session_->Phases().empty());
  EXPECT_EQ(sink_->Count(), 0u);

  // A handler that finishes after the tear-down began starts nothing.
  EXPECT_FALSE(session_->TryStartPhase(Phase("tcp_echo", {}, 4)));
  // An empty answer here does not mean that the task runs. After the tear-down the set is dropped
  // without being listed as refused, and the two checks below show that nothing was started.
  EXPECT_TRUE(Apply({Task("c", "udp_echo", {}, 5)}).empty());
  EXPECT_TRUE(session_->Lines().empty());
  EXPECT_EQ(Fakes().Count(), 3u);
}

TEST_F(ConnectionSessionTest, DestroyingTheSessionAsksWhatItStillHoldsToStop) {
  ASSERT_TRUE(Apply({Task("a", "udp_echo", {}, 1)}).empty());
  ASSERT_TRUE(session_->TryStartPhase(Phase("tcp_echo", {}, 2)));
  session_.reset();
  // Polled, since the destructor merely asks for the stop and the blocks end on the pool threads.
  // The registry still holds the blocks, so they can be looked at after the session has gone.
  EXPECT_TRUE(WaitUntil([] { return Fakes().Block(0)->Stopped() && Fakes().Block(1)->Stopped(); }));
}

// The maintenance tick flushes while the handlers replace line tasks and
// start phases, and the tear-down runs while they still go on: every block
// made is stopped in the end.
TEST_F(ConnectionSessionTest, FlushesAndTheTearDownRunBesideTheHandlers) {
  constexpr int kRounds = 40;
  std::atomic<bool> handlersDone{false};
  std::thread tick([&] {
    while (!handlersDone.load()) session_->FlushLines();
  });
  for (int round = 0; round < kRounds; ++round) {
    // The rate goes back and forth between 1 and 2, so task "a" is replaced in each round while
    // "b" stays equal and is kept. That puts the flushing thread beside both a changing and an
    // unchanged entry.
    const std::int64_t rate = 1 + round % 2;
    Apply({Task("a", "udp_echo", {{"rate_hz", rate}}, 1), Task("b", "connect", {}, 2)});
    session_->TryStartPhase(Phase("tcp_echo", {}, 3));
    TestPhaseEndParams end;
    end.StreamId = 3;
    ASSERT_EQ(time_.PendingWaits(), 0u);
    auto ending = dravin::Spawn(pool_.Executor(), session_->EndPhaseAsync(end, {}));
    ASSERT_TRUE(time_.WaitForPendingWaits(1));
    time_.Advance(ConnectionSession::PhaseGrace);
    ASSERT_TRUE(ending.WaitFor(dravin::testing::kFixtureWait));
    EXPECT_EQ(ending.Get(), 1);
  }
  // The next two calls race with the tear-down and may land on either side of it, so their answers
  // are not checked. Whatever they start must be stopped all the same, as the last loop verifies.
  auto stopping = dravin::Spawn(pool_.Executor(), session_->StopAllAsync());
  session_->TryStartPhase(Phase("tcp_echo", {}, 4));
  Apply({Task("c", "udp_echo", {}, 5)});
  stopping.Get();
  // Set only after the tear-down has finished, so the flushing thread runs right through it. The
  // thread leaves its loop on this flag, so it has to be set before the join.
  handlersDone.store(true);
  tick.join();

  EXPECT_TRUE(session_->Lines().empty());
  EXPECT_TRUE(session_->Phases().empty());
  for (const auto& block : Fakes().Blocks()) EXPECT_TRUE(WaitUntil([&] { return block->Stopped(); }));
}

TEST_F(ConnectionSessionTest, ABlockWhoseStopFailsIsWarnedAndTheOthersAreStillStoppedAndFlushed) {
  SetDialer(kind_ids::Connect, &MakeFake<Behaviour::FailsAtStop>);
  // Replaced line tasks: the failing one is still flushed, the next still
  // stopped.
  ASSERT_TRUE(Apply({Task("a", "connect", {}, 1), Task("b", "udp_echo", {}, 2)}).empty());
  EXPECT_TRUE(Apply({}).empty());
  EXPECT_EQ(Fakes().Events(), (std::vector<std::string>{"make 0", "make 1", "stop 0", "flush 0", "stop 1", "flush 1"}));
  // The exception does not reach the caller of Apply. It is logged as one warning that names the
  // block by kind and stream and carries the exception's text.
  auto warnings = log_.WithMessage(std::string(texts::StopFailed));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Level, dravin::NodeLogLevel::Warn);
  EXPECT_EQ(warnings[0].Field(std::string(texts::KindField)), "connect");
  EXPECT_EQ(warnings[0].Field(std::string(texts::StreamField)), "1");
  EXPECT_EQ(warnings[0].Field(std::string(texts::ErrField)), "the fake block failed at its stop");

  // A phase end still flushes the failed block and answers its fragments.
  ASSERT_TRUE(session_->TryStartPhase(Phase("connect", {}, 3)));
  EXPECT_EQ(End(3, 9, ConnectionSession::PhaseGrace), 1);
  EXPECT_EQ(Fake(2)->Flushes(), (std::vector<std::pair<std::int32_t, std::int64_t>>{{IBlock::FlushFinal, 9}}));

  // Abort and tear-down go on past a failed stop.
  ASSERT_TRUE(session_->TryStartPhase(Phase("connect", {}, 4, 5000, "t2")));
  ASSERT_TRUE(session_->TryStartPhase(Phase("udp_echo", {}, 5, 5000, "t2")));
  Run(session_->AbortAsync(TestId("t2")));
  // Serial 4 is the udp_echo phase started after the failing connect phase, so its stop shows that
  // the abort went on.
  EXPECT_TRUE(Fake(4)->Stopped());
  ASSERT_TRUE(Apply({Task("c", "connect", {}, 6), Task("d", "udp_echo", {}, 7)}).empty());
  ASSERT_TRUE(session_->TryStartPhase(Phase("connect", {}, 8)));
  Run(session_->StopAllAsync());
  for (std::size_t serial = 5; serial < 8; ++serial) EXPECT_TRUE(Fake(serial)->Stopped()) << serial;
  // One warning for each connect block stopped: task "a", the phases on streams 3 and 4, task "c"
  // and the phase on stream 8.
  EXPECT_EQ(log_.Count(std::string(texts::StopFailed)), 5u);
}

TEST_F(ConnectionSessionTest, AReplacedTaskWhoseFlushFailsDoesNotKeepTheNextRunning) {
  SetDialer(kind_ids::Connect, &MakeFake<Behaviour::FailsAtFlush>);
  ASSERT_TRUE(Apply({Task("a", "connect", {}, 1), Task("b", "udp_echo", {}, 2)}).empty());
  EXPECT_TRUE(Apply({}).empty());
  EXPECT_EQ(Fakes().Events(), (std::vector<std::string>{"make 0", "make 1", "stop 0", "flush 0", "stop 1", "flush 1"}));
  const auto warnings = log_.WithMessage(std::string(texts::FlushFailed));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Field(std::string(texts::ErrField)), "the fake block failed at its flush");
  // The failing flush throws before it emits, so the one fragment is that of task "b".
  EXPECT_EQ(sink_->Count(), 1u);
}

TEST_F(ConnectionSessionTest, ABlockThatIgnoresItsStopHoldsTheNextOnlyForTheStopLimit) {
  SetDialer(kind_ids::Connect, &MakeFake<Behaviour::IgnoresStop>);
  ASSERT_TRUE(Apply({Task("a", "connect", {}, 1), Task("b", "udp_echo", {}, 2)}).empty());
  auto stop = dravin::Spawn(pool_.Executor(), session_->StopAllAsync());
  // The wait parked here is the stop limit of the first block. Until it runs out, task "b" is not
  // asked to stop, because the lines are stopped one after another.
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  EXPECT_FALSE(Fake(1)->Stopped());
  time_.Advance(RunningBlock::StopLimit);
  stop.Get();
  EXPECT_TRUE(Fake(1)->Stopped());
  // Running into the limit is not reported as a failed stop. The first block is in fact still
  // suspended, and the fixture's destructor releases it.
  EXPECT_EQ(log_.Count(std::string(texts::StopFailed)), 0u);
}

TEST_F(ConnectionSessionTest, ACancelledPhaseEndStillStopsItsBlockWithoutAFlush) {
  ASSERT_TRUE(session_->TryStartPhase(Phase("udp_echo", {}, 1)));
  dravin::StopSource cancel;
  TestPhaseEndParams request;
  request.StreamId = 1;
  auto task = dravin::Spawn(pool_.Executor(), session_->EndPhaseAsync(request, cancel.Token()));
  ASSERT_TRUE(time_.WaitForPendingWaits(1));
  // Cancels during the grace, with the manual clock standing still. The caller gets the
  // cancellation, but the phase has already left the table, so its block must be stopped on this
  // path too or nothing could reach it later.
  cancel.RequestStop();
  EXPECT_THROW(task.Get(), dravin::OperationCanceledException);
  EXPECT_TRUE(Fake(0)->Stopped());
  EXPECT_TRUE(Fake(0)->Flushes().empty());
  EXPECT_TRUE(session_->Phases().empty());
}

TEST_F(ConnectionSessionTest, PortZeroTakesTheKindsPortIntoTheBlockTheFingerprintAndTheChunk) {
  struct Case {
    const char* Kind;
    std::int32_t Port;
    std::int32_t Expected;
  };
  const std::vector<Case> cases = {{"udp_echo", 0, 7443}, {"udp_train", 0, 7443}, {"tcp_bulk", 0, 7444},
                                   {"connect", 0, 7444},  {"udp_echo", 6001, 6001}};
  std::uint32_t stream = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Kind) + " " + std::to_string(c.Port));
    boost::json::object params;
    // A train without a rate and a size would throw before its port is looked at.
    if (c.Kind == kind_ids::UdpTrain) params = {{"mbps", 1}, {"size", 500}};
    ASSERT_TRUE(session_->TryStartPhase(Phase(c.Kind, params, stream, c.Port)));
    // Each round starts exactly one block, so the serial stays one behind the stream id.
    const auto block = Fake(stream - 1);
    EXPECT_EQ(block->Spec().Port(), c.Expected);
    // The session's fingerprint must be taken after the port is filled in. Otherwise a set with
    // port 0 and one with the kind's port written out would look different although they run the
    // same block.
    EXPECT_EQ(session_->Phases().back().second.Running->Fingerprint(), block->Spec().Fingerprint());
    const auto grace = c.Kind == kind_ids::UdpTrain ? ConnectionSession::TrainGrace : ConnectionSession::PhaseGrace;
    EXPECT_EQ(End(stream, 0, grace), 1);
    EXPECT_EQ(sink_->Fragments().back().Port, c.Expected);
    ++stream;
  }
  // A line task likewise, and its fingerprint shows the port it uses.
  ASSERT_TRUE(Apply({Task("a", "udp_echo", {}, 3, 0)}).empty());
  EXPECT_EQ(session_->Lines().at(0).second->Fingerprint(), "3|udp_echo|7443|port=7443,rate_hz=10,size=64");
  // A given "port" parameter is the one taken.
  ASSERT_TRUE(Apply({Task("a", "udp_echo", {{"port", 9000}}, 3, 0)}).empty());
  EXPECT_EQ(session_->Lines().at(0).second->Fingerprint(), "3|udp_echo|9000|port=9000,rate_hz=10,size=64");
  // A port no socket can have is refused, not cut to 16 bits.
  for (const std::int32_t port : {-1, 65536, 72443}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(session_->TryStartPhase(Phase("udp_echo", {}, stream++, port)));
    const auto rejected = Apply({Task("b", "udp_echo", {}, 4, port)});
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].Reason, "invalid_params");
  }
}

// A udp_echo phase through the session and the real catalogue, against a
// real listener on loopback: started, ended after its grace, flushed once.
TEST(ConnectionSessionLoopback, UdpEchoPhaseIsStartedEndedAndFlushed) {
  constexpr int kRequests = 5;
  TempDir dir;
  CapturingLog log;
  dravin::NodeIdentity identity = dravin::NodeIdentity::Create();
  AgentDirectory directory(dravin::ConfigStore(dir.Path()), dir.Path(), log);
  testing::UdpPair pair;
  const MonoClock clock = testing::ManualMonoClock(pair.Time);
  const ConnectionEnv env{identity, "prb-1", ProbeLimits{}, directory, clock, pair.Time, log};
  auto blockEnv = pair.ProbeEnv(clock);
  blockEnv->Sink = pair.Sink;
  blockEnv->Log = &log;
  auto outbox =
      std::make_shared<dravin::Outbox>(dravin::Outbox::AgentSessionMaxBytes, dravin::Outbox::UnlimitedEntries);
  // Built without a lookup, unlike the fixture's session, so the blocks come from the real
  // catalogue.
  ConnectionSession session(blockEnv, outbox, env, pair.Pool.Executor());

  auto listener =
      pair.Start(std::make_shared<UdpEchoListener>(pair.AgentEnv(MonoClock()), pair.Spec("udp_echo", {}, false)));
  // The listener registers its key from its own coroutine. A request sent earlier would find no
  // handler, and its row would stay without a reply.
  ASSERT_TRUE(WaitUntil([&] { return pair.Agent.Mux().Handlers().Contains(testing::UdpPair::Key); }));

  const auto agentPort = static_cast<std::int32_t>(pair.Agent.EndPoint().port());
  ASSERT_TRUE(session.TryStartPhase(Phase("udp_echo", {{"rate_hz", 10}}, testing::UdpPair::Key, agentPort, "t-24", 3)));
  ASSERT_EQ(session.Phases().size(), 1u);
  // The cast proves that the catalogue made the real dialer, and gives the test access to the rows
  // it records.
  const auto dialer = std::dynamic_pointer_cast<UdpEchoDialer>(session.Phases()[0].second.Running->Block());
  ASSERT_TRUE(dialer);
  for (int k = 0; k < kRequests; ++k) {
    // At 10 requests a second, one step of 100 ms lets one request go. Waiting for the parked
    // schedule before each step keeps the steps from running together, so five steps give five
    // requests.
    ASSERT_TRUE(pair.Time.WaitForPendingWaits(1));
    pair.Time.Advance(100ms);
  }
  const RowStore& rows = dialer->Rows().Store();
  const auto t4 = rows.ColumnIndex("t4");
  // The packets cross real sockets, which the manual clock does not drive, so the rows 0 to 4 are
  // polled until each has its t4.
  ASSERT_TRUE(WaitUntil([&] {
    for (std::int64_t s = 0; s < kRequests; ++s) {
      if (!rows.TryGet(s, t4)) return false;
    }
    return true;
  }));

  TestPhaseEndParams end;
  end.StreamId = testing::UdpPair::Key;
  auto ending = dravin::Spawn(pair.Pool.Executor(), session.EndPhaseAsync(end, {}));
  // The dialer's schedule and the grace.
  ASSERT_TRUE(pair.Time.WaitForPendingWaits(2));
  pair.Time.Advance(ConnectionSession::PhaseGrace);
  EXPECT_EQ(ending.Get(), 1);
  EXPECT_TRUE(session.Phases().empty());
  // The stream's handler is gone from the probe's socket as soon as the phase end returns, so the
  // key can be used again.
  EXPECT_FALSE(pair.Probe.Mux().Handlers().Contains(testing::UdpPair::Key));

  const auto fragments = pair.Sink->Fragments();
  ASSERT_EQ(fragments.size(), 1u);
  const auto& fragment = fragments[0];
  EXPECT_EQ(fragment.Kind, "udp_echo");
  EXPECT_EQ(fragment.Scope, FragmentScope::ForPhase(TestId("t-24"), 3));
  EXPECT_EQ(fragment.Port, agentPort);
  ASSERT_EQ(fragment.Streams.size(), 1u);
  const RawStream& msg = fragment.Streams[0];
  // The final flush takes every row, also those the grace added.
  ASSERT_GE(msg.Count, kRequests);
  const RawColumn* seq = msg.Column("seq");
  const RawColumn* t4Column = msg.Column("t4");
  ASSERT_TRUE(seq && t4Column && t4Column->Present);
  // The sequence numbers must run from 0 without a gap over all rows. The check of t4 below stops
  // at the first five, since a request sent during the grace may not have its reply yet.
  for (std::int32_t r = 0; r < msg.Count; ++r) EXPECT_EQ(seq->Values[r], r);
  for (std::int32_t r = 0; r < kRequests; ++r) EXPECT_TRUE((*t4Column->Present)[r]) << r;

  pair.Stop(*listener);
}

}  // namespace
}  // namespace varnel
