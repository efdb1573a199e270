// Side-by-side figures of the UDP echo and train blocks on loopback, both
// sides in this one process, and the bare baselines that the goals compare
// them with. bench/udp_side_by_side.sh runs every mode and the outside
// tools and sets the figures beside each other.
//
//   varnel_udp_side_by_side echo <rate_hz> <seconds>       the echo blocks, 64 B, and at
//                                                          the same time the baselines and
//                                                          the blocks again with receive
//                                                          stamps taken in user space
//   varnel_udp_side_by_side bare-echo <rate_hz> <seconds>  blocking sockets, no tag
//   varnel_udp_side_by_side sleep <rate_hz> <seconds>      clock_nanosleep lateness
//   varnel_udp_side_by_side train <mbps> <seconds>         the train blocks, 1250 B
//
// Every mode prints "name value" lines, times in microseconds. The echo
// mode's two multiplexers are made on pools of two threads each, as a share
// of the probe's worker pool would be; VARNEL_BENCH_SIDE_THREADS sets
// another count. The multiplexers stamp a datagram with the kernel's
// arrival time; the "echo_user" pair runs the same blocks on a clock that
// the kernel's stamps cannot be put on, so that its t2 and t4 are taken
// when the receive loop gets to the datagram, as a program without the
// kernel's stamps would take them.

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dravin/core/node_log.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "varnel/measurement/model/block_env.hpp"
#include "varnel/measurement/model/block_specs.hpp"
#include "varnel/measurement/model/block_thread.hpp"
#include "varnel/measurement/model/fragment_sink.hpp"
#include "varnel/measurement/model/running_block.hpp"
#include "varnel/measurement/udp/pacing.hpp"
#include "varnel/measurement/udp/udp_echo_blocks.hpp"
#include "varnel/measurement/udp/udp_mux.hpp"
#include "varnel/measurement/udp/udp_train_blocks.hpp"

namespace {

namespace ip = boost::asio::ip;
using namespace varnel;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kKey = 5;
constexpr const char* kSideThreads = "VARNEL_BENCH_SIDE_THREADS";
constexpr std::int64_t kTrainSize = 1250;

void Print(const std::string& name, double value) {
  std::printf("%s %.3f\n", name.c_str(), value);
  std::fflush(stdout);
}

// The echo mode's runners each keep their schedule on a phase of its own,
// an eighth of the period apart, counted from one origin, so that no two
// of them wake at the same moment and contend for the same cores: which
// runner an aligned wake-up would have slowed would depend on chance.
namespace phase {
constexpr int Blocks = 0;
constexpr int Bare = 1;
constexpr int BareEpoll = 2;
constexpr int SleepDefault = 3;
constexpr int UserStamps = 4;
constexpr int SleepLow = 5;
constexpr int SleepLoop = 6;
}  // namespace phase

const std::int64_t gOriginNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();

// The first point of phase `slot`'s grid of `periodNs` at least one period
// from now, in nanoseconds of the monotonic clock.
std::int64_t FirstDueNs(std::int64_t periodNs, int slot) {
  const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  const std::int64_t offset = gOriginNs + slot * periodNs / 8;
  const std::int64_t k = (nowNs + periodNs - offset + periodNs - 1) / periodNs;
  return offset + k * periodNs;
}

timespec AtNs(std::int64_t ns) { return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}; }

// Nearest-rank percentile of a copy.
double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

// Lateness against a grid of `periodUs` whose origin is not known: each
// stamp is put on its nearest grid point counted from the first, and the
// origin is where the earliest stamp would have been on time. Applied alike
// to the blocks and to the bare sleeps, so that the two compare.
std::vector<double> GridLateness(const std::vector<double>& stamps, double periodUs) {
  std::vector<double> late;
  if (stamps.empty()) return late;
  double origin = stamps[0];
  std::vector<double> index;
  for (const double t : stamps) {
    const double k = std::round((t - stamps[0]) / periodUs);
    index.push_back(k);
    origin = std::min(origin, t - k * periodUs);
  }
  for (std::size_t i = 0; i < stamps.size(); ++i) late.push_back(stamps[i] - origin - index[i] * periodUs);
  return late;
}

std::array<std::uint8_t, 32> KeyBytes() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

// The agent's side learns the probe's address from its datagrams.
class PeerLearner final : public IAdmission {
 public:
  std::int32_t Admit(const DataSession& session, const UdpHeader&, const ip::udp::endpoint& sender,
                     std::int64_t) override {
    if (!session.PeerEndPoint()) const_cast<DataSession&>(session).SetPeerEndPoint(sender);
    return Deliver;
  }
  bool AdmitMessage(const void*, std::int32_t, std::int64_t) override { return true; }
};

// The system time source, noting the due time of every wait: the echo
// dialer's schedule waits for each of its grid points, so the notes are the
// send times it aimed at.
class RecordingTime final : public dravin::TimeProvider {
 public:
  UtcTime UtcNow() const override { return System().UtcNow(); }
  MonoTime MonotonicNow() const override { return System().MonotonicNow(); }
  boost::asio::awaitable<void> DelayUntilAsync(MonoTime due, dravin::StopToken token) override {
    Note(due);
    co_await System().DelayUntilAsync(due, std::move(token));
    NoteWake();
  }
  boost::asio::awaitable<void> DelayUntilPreciseAsync(MonoTime due, std::chrono::nanoseconds lead,
                                                      dravin::StopToken token) override {
    Note(due);
    co_await System().DelayUntilPreciseAsync(due, lead, std::move(token));
    NoteWake();
  }
  std::vector<double> Wakes() const {
    std::lock_guard lock(mutex_);
    return wakes_;
  }
  std::vector<double> Dues() const {
    std::lock_guard lock(mutex_);
    return dues_;
  }

 private:
  void Note(MonoTime due) {
    std::lock_guard lock(mutex_);
    dues_.push_back(static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count()) / 1e3);
  }
  void NoteWake() {
    const double woke = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count()) / 1e3;
    std::lock_guard lock(mutex_);
    wakes_.push_back(woke);
  }

  mutable std::mutex mutex_;
  std::vector<double> dues_;
  std::vector<double> wakes_;
};

class CollectSink final : public IFragmentSink {
 public:
  void Ship(std::string_view, const FragmentScope&, std::vector<RawStream> streams, const boost::json::object&,
            std::int64_t, std::int32_t, std::int32_t) override {
    std::lock_guard lock(mutex_);
    for (RawStream& stream : streams) streams_.push_back(std::move(stream));
  }
  std::vector<RawStream> Streams(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<RawStream> found;
    for (const RawStream& stream : streams_) {
      if (stream.Name == name) found.push_back(stream);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<RawStream> streams_;
};

// One side of the data session: a multiplexer on 127.0.0.1 with a pool of
// its own, so that its receive thread can be told apart.
struct Side {
  explicit Side(bool learnsPeer, std::size_t threads = 2, MonoClock clock = MonoClock())
      : pool(threads), session(std::make_shared<DataSession>(KeyBytes(), 77)) {
    mux = std::make_shared<UdpMux>(std::make_shared<SingleSession>(session),
                                   learnsPeer ? std::make_shared<PeerLearner>() : nullptr, clock,
                                   std::make_shared<DataPlaneCounters>(), dravin::NullNodeLog::Instance(),
                                   ip::make_address("127.0.0.1"));
    mux->Bind();
    run = dravin::Spawn(pool.Executor(), mux->RunAsync(stop.Token()));
  }
  ~Side() {
    stop.RequestStop();
    run.WaitFor(std::chrono::seconds(5));
    mux->Dispose();
    pool.Join();
  }
  std::int32_t Port() const { return mux->BoundPorts().at(0); }

  std::shared_ptr<BlockEnv> Env(std::shared_ptr<IFragmentSink> sink) {
    auto env = std::make_shared<BlockEnv>();
    env->Mux = mux;
    env->CurrentSession = [s = session] { return s; };
    env->PeerAddress = ip::address_v4::loopback();
    env->Sink = std::move(sink);
    // The ceilings of the run: the fastest train the kind allows.
    env->MaxMbps = 1000.0;
    env->MaxPps = 200'000;
    return env;
  }

  dravin::WorkerPool pool;
  std::shared_ptr<DataSession> session;
  std::shared_ptr<UdpMux> mux;
  dravin::StopSource stop;
  dravin::TaskHandle<void> run;
};

BlockSpec SpecOf(std::string_view kind, const boost::json::object& params, std::int32_t port) {
  auto spec = BlockSpec::TryCreate(kind, &params, kKey, port, FragmentScope::ForPhase(TestId("bench"), 1));
  if (!spec) {
    std::cerr << "parameters do not resolve for " << kind << "\n";
    std::exit(2);
  }
  return *spec;
}

void Stop(dravin::WorkerPool& pool, RunningBlock& running) {
  dravin::RunBlocking(pool.Executor(), running.StopAsync());
}

// `kernelStamps` false: the multiplexers' clock reads the host counter
// through a function of its own, on which the kernel's stamps are not put.
void RunEcho(std::int64_t rateHz, int seconds, bool kernelStamps) {
  dravin::WorkerPool blocks(2);
  auto sink = std::make_shared<CollectSink>();
  const std::size_t threads = std::getenv(kSideThreads) ? std::atoi(std::getenv(kSideThreads)) : 2;
  const MonoClock clock = kernelStamps ? MonoClock()
                                       : MonoClock(dravin::TimeProvider::System(), [] { return MonoClock::HostNowUs(); });
  Side probe(false, threads, clock);
  Side agent(true, threads, clock);
  const boost::json::object params{{"rate_hz", rateHz}, {"size", 64}};
  RecordingTime schedule;
  auto dialerEnv = probe.Env(sink);
  dialerEnv->Clock = MonoClock(schedule);
  auto dialer = std::make_shared<UdpEchoDialer>(dialerEnv, SpecOf("udp_echo", params, agent.Port()));
  auto listener = std::make_shared<UdpEchoListener>(agent.Env(sink), SpecOf("udp_echo", params, probe.Port()));
  auto& time = dravin::TimeProvider::System();
  auto listening = RunningBlock::Start(listener, "", blocks.Executor(), time);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The dialer's grid starts with its run: one period before its phase's point.
  const std::int64_t periodNs = 1'000'000'000 / rateHz;
  const timespec start = AtNs(FirstDueNs(periodNs, kernelStamps ? phase::Blocks : phase::UserStamps) - periodNs);
  ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &start, nullptr);
  auto dialing = RunningBlock::Start(dialer, "", blocks.Executor(), time);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Stop(blocks, *dialing);
  dialer->Flush(IBlock::FlushFinal, 0);
  Stop(blocks, *listening);

  // Both sides stamp with the same host counter, so the legs compare too.
  RowStore& agentRows = listener->Rows();
  const auto t2Column = agentRows.ColumnIndex("t2");
  const auto t3Column = agentRows.ColumnIndex("t3");
  std::vector<double> rtt, forward, turn, back;
  std::vector<double> t1s;
  std::int64_t requests = 0;
  for (const RawStream& msg : sink->Streams("msg")) {
    const RawColumn* seq = msg.Column("seq");
    const RawColumn* t1 = msg.Column("t1");
    const RawColumn* t4 = msg.Column("t4");
    for (std::int32_t r = 0; r < msg.Count; ++r) {
      ++requests;
      t1s.push_back(static_cast<double>(t1->Values[r]));
      if (!(*t4->Present)[r]) continue;
      rtt.push_back(static_cast<double>(t4->Values[r] - t1->Values[r]));
      const auto t2 = agentRows.TryGet(seq->Values[r], t2Column);
      const auto t3 = agentRows.TryGet(seq->Values[r], t3Column);
      if (!t2 || !t3) continue;
      forward.push_back(static_cast<double>(*t2 - t1->Values[r]));
      turn.push_back(static_cast<double>(*t3 - *t2));
      back.push_back(static_cast<double>(t4->Values[r] - *t3));
    }
  }
  const auto late = GridLateness(t1s, 1e6 / static_cast<double>(rateHz));
  // Each request against the grid point its tick waited for; a tick that
  // found its point passed waited for nothing and leaves no note, and then
  // the pairing is off, which the count of notes shows.
  const auto dues = schedule.Dues();
  std::vector<double> lateTrue;
  for (std::size_t k = 0; k < t1s.size() && k < dues.size(); ++k) lateTrue.push_back(t1s[k] - dues[k]);
  const auto wakes = schedule.Wakes();
  std::vector<double> wakeLate, wakeToT1;
  for (std::size_t k = 0; k < t1s.size() && k < wakes.size() && k < dues.size(); ++k) {
    wakeLate.push_back(wakes[k] - dues[k]);
    wakeToT1.push_back(t1s[k] - wakes[k]);
  }
  const std::string p = (kernelStamps ? "echo." : "echo_user.") + std::to_string(rateHz) + ".";
  Print(p + "requests", static_cast<double>(requests));
  Print(p + "replies", static_cast<double>(rtt.size()));
  Print(p + "rtt_median_us", Percentile(rtt, 0.5));
  Print(p + "rtt_p99_us", Percentile(rtt, 0.99));
  Print(p + "t2_minus_t1_median_us", Percentile(forward, 0.5));
  Print(p + "t3_minus_t2_median_us", Percentile(turn, 0.5));
  Print(p + "t4_minus_t3_median_us", Percentile(back, 0.5));
  Print(p + "send_err_median_us", Percentile(late, 0.5));
  Print(p + "send_err_p99_us", Percentile(late, 0.99));
  Print(p + "schedule_waits", static_cast<double>(dues.size()));
  Print(p + "send_late_median_us", Percentile(lateTrue, 0.5));
  Print(p + "send_late_p99_us", Percentile(lateTrue, 0.99));
  Print(p + "wake_late_median_us", Percentile(wakeLate, 0.5));
  Print(p + "wake_to_t1_median_us", Percentile(wakeToT1, 0.5));
}

int Socket(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind");
    std::exit(2);
  }
  timeval limit{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

sockaddr_in Local(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

timespec Add(timespec t, std::int64_t ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    ++t.tv_sec;
  }
  return t;
}

double Us(const timespec& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3; }

timespec MonoNow() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// Waits until `fd` is readable through epoll, as an event loop does; false
// after 200 ms.
bool EpollReadable(int epoll) {
  epoll_event event{};
  return ::epoll_wait(epoll, &event, 1, 200) > 0;
}

int EpollOf(int fd) {
  const int epoll = ::epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
  return epoll;
}

// A ping-pong of 64-byte datagrams on the same schedule, with plain
// sockets and no tag: blocking receives, or (`viaEpoll`) receives after an
// epoll wait on both sides, which tells the cost of waking through an
// event loop apart from the rest.
void RunBareEcho(std::int64_t rateHz, int seconds, bool viaEpoll = false) {
  const int server = Socket(0);
  const int client = Socket(0);
  const int serverEpoll = EpollOf(server);
  const int clientEpoll = EpollOf(client);
  const sockaddr_in to = Local(server);
  std::atomic<bool> done{false};
  std::thread echo([&] {
    char buffer[1500];
    sockaddr_in from{};
    while (!done) {
      if (viaEpoll && !EpollReadable(serverEpoll)) continue;
      socklen_t length = sizeof from;
      const auto n = ::recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) ::sendto(server, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
  std::vector<double> rtt;
  char request[64] = {};
  char reply[1500];
  const std::int64_t periodNs = 1'000'000'000 / rateHz;
  timespec due = AtNs(FirstDueNs(periodNs, viaEpoll ? phase::BareEpoll : phase::Bare));
  for (std::int64_t k = 0; k < rateHz * seconds; ++k, due = Add(due, periodNs)) {
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    const double t1 = Us(MonoNow());
    ::sendto(client, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (viaEpoll && !EpollReadable(clientEpoll)) continue;
    if (::recv(client, reply, sizeof reply, 0) > 0) rtt.push_back(Us(MonoNow()) - t1);
  }
  done = true;
  echo.join();
  for (const int fd : {server, client, serverEpoll, clientEpoll}) ::close(fd);
  const std::string p = std::string(viaEpoll ? "bare_epoll." : "bare.") + std::to_string(rateHz) + ".";
  Print(p + "replies", static_cast<double>(rtt.size()));
  Print(p + "rtt_median_us", Percentile(rtt, 0.5));
  Print(p + "rtt_p99_us", Percentile(rtt, 0.99));
}

// clock_nanosleep to absolute due times, with the default timer slack and
// with it lowered, at once on two threads.
void RunSleep(std::int64_t rateHz, int seconds) {
  const auto measure = [rateHz, seconds](bool lowSlack, std::vector<double>& late, std::vector<double>& wakes) {
    if (lowSlack) LowerTimerSlack();
    const std::int64_t periodNs = 1'000'000'000 / rateHz;
    timespec due = AtNs(FirstDueNs(periodNs, lowSlack ? phase::SleepLow : phase::SleepDefault));
    for (std::int64_t k = 0; k < rateHz * seconds; ++k, due = Add(due, periodNs)) {
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
      const double woke = Us(MonoNow());
      late.push_back(woke - Us(due));
      wakes.push_back(woke);
    }
  };
  // The same schedule through an Asio timer on an event loop of its own
  // thread, slack lowered, as the echo dialer's schedule waits: what the
  // event loop adds to the wake-up.
  const auto measureLoop = [rateHz, seconds](std::vector<double>& late) {
    LowerTimerSlack();
    boost::asio::io_context loop(1);
    boost::asio::steady_timer timer(loop);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rateHz);
    auto due = Clock::time_point(std::chrono::nanoseconds(FirstDueNs(period.count(), phase::SleepLoop)));
    for (std::int64_t k = 0; k < rateHz * seconds; ++k, due += period) {
      timer.expires_at(due);
      timer.async_wait([&](const boost::system::error_code&) {
        late.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - due).count()) / 1e3);
      });
      loop.restart();
      loop.run();
    }
  };
  std::vector<double> lateDefault, wakesDefault, lateLow, wakesLow, lateLoop;
  std::thread a([&] { measure(false, lateDefault, wakesDefault); });
  std::thread b([&] { measure(true, lateLow, wakesLow); });
  std::thread c([&] { measureLoop(lateLoop); });
  a.join();
  b.join();
  c.join();
  const double periodUs = 1e6 / static_cast<double>(rateHz);
  const std::string p = "sleep." + std::to_string(rateHz) + ".";
  Print(p + "default_slack.late_median_us", Percentile(lateDefault, 0.5));
  Print(p + "default_slack.late_p99_us", Percentile(lateDefault, 0.99));
  Print(p + "default_slack.grid_median_us", Percentile(GridLateness(wakesDefault, periodUs), 0.5));
  Print(p + "low_slack.late_median_us", Percentile(lateLow, 0.5));
  Print(p + "low_slack.late_p99_us", Percentile(lateLow, 0.99));
  Print(p + "low_slack.grid_median_us", Percentile(GridLateness(wakesLow, periodUs), 0.5));
  Print(p + "event_loop.late_median_us", Percentile(lateLoop, 0.5));
  Print(p + "event_loop.late_p99_us", Percentile(lateLoop, 0.99));
}

// CPU time of this process's threads, by thread id, in clock ticks.
struct ThreadCpu {
  std::string Name;
  long Ticks = 0;
};

std::map<long, ThreadCpu> SampleThreads() {
  std::map<long, ThreadCpu> threads;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    threads[std::stol(entry->d_name)] = ThreadCpu{line.substr(open + 1, close - open - 1), utime + stime};
  }
  ::closedir(dir);
  return threads;
}

void RunTrain(double mbps, int seconds) {
  dravin::WorkerPool blocks(2);
  auto sink = std::make_shared<CollectSink>();
  Side probe(false, 1);
  Side agent(true, 1);
  const boost::json::object params{{"mbps", mbps}, {"size", kTrainSize}, {"duration_s", seconds}};
  auto dialer = std::make_shared<TrainDialer>(probe.Env(sink), SpecOf("udp_train", params, agent.Port()));
  auto listener = std::make_shared<TrainListener>(agent.Env(sink), SpecOf("udp_train", params, probe.Port()));

  auto& time = dravin::TimeProvider::System();
  const auto before = SampleThreads();
  auto listening = RunningBlock::Start(listener, "", blocks.Executor(), time);
  auto dialing = RunningBlock::Start(dialer, "", blocks.Executor(), time);
  long senderTicks = 0;
  while (!listening->Task().IsDone()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& [tid, cpu] : SampleThreads()) {
      if (cpu.Name == "udp-train") senderTicks = std::max(senderTicks, cpu.Ticks);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the probe's grace
  const auto after = SampleThreads();
  Stop(blocks, *dialing);
  Stop(blocks, *listening);
  const std::int64_t sent = listener->SentCount();
  dialer->Flush(IBlock::FlushFinal, sent);

  // Receive stamps by sequence number.
  std::vector<std::int64_t> tRecv(static_cast<std::size_t>(sent), -1);
  std::int64_t received = 0;
  for (const RawStream& pkt : sink->Streams("pkt")) {
    const RawColumn* seq = pkt.Column("seq");
    const RawColumn* t = pkt.Column("t_recv");
    for (std::int32_t r = 0; r < pkt.Count; ++r) {
      if (!(*t->Present)[r] || seq->Values[r] >= sent) continue;
      tRecv[static_cast<std::size_t>(seq->Values[r])] = t->Values[r];
      ++received;
    }
  }
  RowStore& rows = listener->Rows();
  const auto tSendColumn = rows.ColumnIndex("t_send");
  std::vector<std::int64_t> tSend;
  for (std::int64_t i = 0; i < sent; ++i) tSend.push_back(rows.TryGet(i, tSendColumn).value_or(-1));

  const double pps = TrainPacketsPerSecond(mbps, kTrainSize);
  const double gapUs = 1e6 / pps;
  // Rate per 100 ms step, from the first stamp, full steps only.
  const auto stepRates = [&](const std::vector<std::int64_t>& stamps) {
    std::vector<double> bytes;
    std::int64_t first = -1;
    for (const auto t : stamps) {
      if (t >= 0 && (first < 0 || t < first)) first = t;
    }
    std::int64_t last = 0;
    for (const auto t : stamps) last = std::max(last, t);
    const auto steps = static_cast<std::size_t>((last - first) / 100'000);
    bytes.assign(steps, 0);
    for (const auto t : stamps) {
      if (t < 0) continue;
      const auto step = static_cast<std::size_t>((t - first) / 100'000);
      if (step < steps) bytes[step] += kTrainSize;
    }
    std::vector<double> mbit;
    for (const double b : bytes) mbit.push_back(b * 8 / 0.1 / 1e6);
    return mbit;
  };
  const auto worstDeviation = [&](const std::vector<double>& rates) {
    double worst = 0;
    for (const double r : rates) worst = std::max(worst, std::abs(r - mbps) / mbps * 100);
    return worst;
  };
  const auto gaps = [](const std::vector<std::int64_t>& stamps) {
    std::vector<double> g;
    for (std::size_t i = 1; i < stamps.size(); ++i) {
      if (stamps[i] >= 0 && stamps[i - 1] >= 0) g.push_back(static_cast<double>(stamps[i] - stamps[i - 1]));
    }
    return g;
  };
  // The longest run of packets sent closer together than half the gap.
  std::int64_t burst = 1;
  std::int64_t run = 1;
  for (std::size_t i = 1; i < tSend.size(); ++i) {
    run = static_cast<double>(tSend[i] - tSend[i - 1]) < gapUs / 2 ? run + 1 : 1;
    burst = std::max(burst, run);
  }
  const auto sendRates = stepRates(tSend);
  const auto recvRates = stepRates(tRecv);
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The probe's receive loop runs on a thread named "udp-rx", as the
  // agent's does; the busier of the two is the probe's, which takes the train.
  double receiverTicks = 0;
  for (const auto& [tid, cpu] : after) {
    const auto b = before.find(tid);
    if (cpu.Name != "udp-rx") continue;
    receiverTicks = std::max(receiverTicks, static_cast<double>(cpu.Ticks - (b == before.end() ? 0 : b->second.Ticks)));
  }

  std::ostringstream name;
  name << "train." << mbps << ".";
  const std::string p = name.str();
  Print(p + "sent", static_cast<double>(sent));
  Print(p + "received", static_cast<double>(received));
  Print(p + "loss_pct", sent > 0 ? 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent) : 0);
  Print(p + "send_rate_min_mbps", sendRates.empty() ? NAN : *std::min_element(sendRates.begin(), sendRates.end()));
  Print(p + "send_rate_max_mbps", sendRates.empty() ? NAN : *std::max_element(sendRates.begin(), sendRates.end()));
  Print(p + "send_rate_worst_dev_pct", worstDeviation(sendRates));
  Print(p + "recv_rate_min_mbps", recvRates.empty() ? NAN : *std::min_element(recvRates.begin(), recvRates.end()));
  Print(p + "recv_rate_max_mbps", recvRates.empty() ? NAN : *std::max_element(recvRates.begin(), recvRates.end()));
  Print(p + "recv_rate_worst_dev_pct", worstDeviation(recvRates));
  Print(p + "largest_burst", static_cast<double>(burst));
  Print(p + "nominal_gap_us", gapUs);
  Print(p + "send_gap_p99_us", Percentile(gaps(tSend), 0.99));
  Print(p + "recv_gap_p99_us", Percentile(gaps(tRecv), 0.99));
  Print(p + "sender_cpu_pct", static_cast<double>(senderTicks) / ticks / seconds * 100);
  Print(p + "receiver_cpu_pct", receiverTicks / ticks / seconds * 100);
  Print(p + "mux_local_drops", static_cast<double>(agent.mux->LocalDrops()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " echo|bare-echo|sleep|train <rate> <seconds>\n";
    return 2;
  }
  const std::string mode = argv[1];
  const double rate = std::atof(argv[2]);
  const int seconds = std::atoi(argv[3]);
  if (mode == "echo") {
    // The baselines run at the same time as the blocks, so that all three
    // see the same load of a shared machine.
    const auto rateHz = static_cast<std::int64_t>(rate);
    std::thread bare([&] { RunBareEcho(rateHz, seconds); });
    std::thread bareEpoll([&] { RunBareEcho(rateHz, seconds, true); });
    std::thread sleep([&] { RunSleep(rateHz, seconds); });
    std::thread userStamps([&] { RunEcho(rateHz, seconds, false); });
    RunEcho(rateHz, seconds, true);
    userStamps.join();
    bare.join();
    bareEpoll.join();
    sleep.join();
  } else if (mode == "bare-echo") {
    RunBareEcho(static_cast<std::int64_t>(rate), seconds);
  } else if (mode == "sleep") {
    RunSleep(static_cast<std::int64_t>(rate), seconds);
  } else if (mode == "train") {
    RunTrain(rate, seconds);
  } else {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  return 0;
}
