#include "dravin/hosting/service_shell.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/async_test_loop.hpp"
#include "dravin/core/async_event.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "support/capturing_log.hpp"

namespace dravin {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::AsyncTestLoop;
using testing::CapturingLog;

TimeProvider::UtcTime Utc(year_month_day date, minutes sinceMidnight) { return sys_days(date) + sinceMidnight; }

// A loop whose clocks start at the given UTC time.
struct ShellLoop {
  explicit ShellLoop(TimeProvider::UtcTime start) : Time(start, &Context) {}
  boost::asio::io_context Context;
  testing::ManualTimeProvider Time;
  CapturingLog Log;
  bool MainSawStop = false;
  // Ends the main task by itself, so that a test leaves nothing running.
  StopSource EndMain;

  boost::asio::any_io_executor Executor() { return Context.get_executor(); }
  void Run() { Time.RunReady(); }

  // A main task that runs until its stop (noted) or EndMain.
  ServiceShell::MainTask UntilStopped() {
    return [this](StopToken stop) -> boost::asio::awaitable<void> {
      StopSource either = StopSource::Linked({stop, EndMain.Token()});
      co_await WaitForStopAsync(either.Token());
      MainSawStop = stop.StopRequested();
    };
  }

  void Finish(const TaskHandle<void>& shell) {
    EndMain.RequestStop();
    Run();
    ASSERT_TRUE(shell.IsDone());
    shell.Get();
  }
};

TEST(ServiceShellTest, ScheduledRestartIsLoggedThenStopsTheNode) {
  struct Case {
    minutes start;
    TimeProvider::UtcTime restartAt;
    const char* at;
  };
  // Never sooner than 10 minutes ahead: 03:55 gives the next day.
  for (const Case& c : {Case{3h + 40min, Utc(2026y / 1 / 1, 4h), "2026-01-01T04:00:00.0000000+00:00"},
                        Case{3h + 55min, Utc(2026y / 1 / 2, 4h), "2026-01-02T04:00:00.0000000+00:00"}}) {
    ShellLoop loop(Utc(2026y / 1 / 1, c.start));
    RestartController restart(RestartSchedule(4, 0, 0min));
    auto shell = Spawn(loop.Executor(), ServiceShell::RunAsync(loop.UntilStopped(), loop.Log, &restart, &loop.Time));
    loop.Run();
    auto scheduled = loop.Log.WithMessage("restart scheduled");
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].Field("at"), c.at);
    EXPECT_EQ(scheduled[0].Field("source"), "local");

    loop.Time.Advance(c.restartAt - loop.Time.UtcNow() - 1ms);
    EXPECT_FALSE(shell.IsDone()) << "not before the restart time";
    EXPECT_EQ(loop.Log.Count("stopping"), 0u);
    loop.Time.Advance(1ms);
    ASSERT_TRUE(shell.IsDone());
    shell.Get();
    EXPECT_TRUE(loop.MainSawStop);
    auto stopping = loop.Log.WithMessage("stopping");
    ASSERT_EQ(stopping.size(), 1u);
    EXPECT_EQ(stopping[0].Field("result"), "scheduled_restart");
    EXPECT_EQ(loop.Time.PendingWaits(), 0u) << "the heap trimming stopped too";
  }
}

TEST(ServiceShellTest, PanelChangesWakeTheWaiterWhichLogsAgain) {
  ShellLoop loop(Utc(2026y / 1 / 1, 1h));
  RestartController panelOnly(std::nullopt);
  auto shell = Spawn(loop.Executor(), ServiceShell::RunAsync(loop.UntilStopped(), loop.Log, &panelOnly, &loop.Time));
  loop.Run();
  EXPECT_EQ(loop.Log.Count("restart scheduled"), 0u) << "no schedule, nothing to log";

  ASSERT_TRUE(panelOnly.TrySetPanelSchedule("05:00+01:00"));
  loop.Run();
  auto scheduled = loop.Log.WithMessage("restart scheduled");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].Field("at"), "2026-01-01T05:00:00.0000000+01:00");
  EXPECT_EQ(scheduled[0].Field("source"), "panel");

  ASSERT_TRUE(panelOnly.TrySetPanelSchedule(""));
  loop.Run();
  EXPECT_EQ(loop.Log.Count("restart scheduled"), 1u);
  loop.Time.Advance(24h);
  EXPECT_FALSE(shell.IsDone()) << "a cleared schedule restarts nothing";
  loop.Finish(shell);
  EXPECT_FALSE(loop.MainSawStop);

  // A panel push under a local schedule logs the unchanged local time again.
  ShellLoop local(Utc(2026y / 1 / 1, 1h));
  RestartController withLocal(RestartSchedule(4, 0, 0min));
  auto second = Spawn(local.Executor(), ServiceShell::RunAsync(local.UntilStopped(), local.Log, &withLocal, &local.Time));
  local.Run();
  ASSERT_TRUE(withLocal.TrySetPanelSchedule("06:00"));
  local.Run();
  auto again = local.Log.WithMessage("restart scheduled");
  ASSERT_EQ(again.size(), 2u);
  for (const auto& entry : again) {
    EXPECT_EQ(entry.Field("at"), "2026-01-01T04:00:00.0000000+00:00");
    EXPECT_EQ(entry.Field("source"), "local");
  }
  local.Finish(second);
}

TEST(ServiceShellTest, MainTaskEndingOrFailingStopsTheBackgroundTasks) {
  ShellLoop ending(Utc(2026y / 1 / 1, 1h));
  RestartController restart(RestartSchedule(4, 0, 0min));
  auto done = Spawn(ending.Executor(), ServiceShell::RunAsync([](StopToken) -> boost::asio::awaitable<void> { co_return; },
                                                              ending.Log, &restart, &ending.Time));
  ending.Run();
  ASSERT_TRUE(done.IsDone());
  done.Get();
  EXPECT_EQ(ending.Time.PendingWaits(), 0u);
  EXPECT_EQ(ending.Log.Count("stopping"), 0u);

  ShellLoop failing(Utc(2026y / 1 / 1, 1h));
  auto failed = Spawn(failing.Executor(),
                      ServiceShell::RunAsync([](StopToken) -> boost::asio::awaitable<void> {
                        throw IoException("cannot write state");
                        co_return;
                      }, failing.Log, &restart, &failing.Time));
  failing.Run();
  ASSERT_TRUE(failed.IsDone());
  EXPECT_THROW(failed.Get(), IoException);
  EXPECT_EQ(failing.Time.PendingWaits(), 0u) << "trimming and the restart waiter ended first";
}

TEST(ServiceShellTest, CancellationIsANormalEndOnlyAfterTheStopRequest) {
  // Without a stop request a cancellation is a failure like any other.
  ShellLoop early(Utc(2026y / 1 / 1, 1h));
  auto unasked = Spawn(early.Executor(), ServiceShell::RunAsync([](StopToken) -> boost::asio::awaitable<void> {
                                                                  ThrowOperationCanceled();
                                                                  co_return;
                                                                }, early.Log, nullptr, &early.Time));
  early.Run();
  EXPECT_THROW(unasked.Get(), OperationCanceledException);

  // After the scheduled restart asked for the stop it is dropped.
  ShellLoop late(Utc(2026y / 1 / 1, 3h + 40min));
  RestartController restart(RestartSchedule(4, 0, 0min));
  auto asked = Spawn(late.Executor(), ServiceShell::RunAsync([&](StopToken stop) -> boost::asio::awaitable<void> {
                                                               co_await late.Time.DelayAsync(24h, stop);
                                                             }, late.Log, &restart, &late.Time));
  late.Run();
  late.Time.Advance(20min);
  ASSERT_TRUE(asked.IsDone());
  EXPECT_NO_THROW(asked.Get());
}

TEST(ServiceShellTest, HeapIsTrimmedEveryThirtySecondsUntilTheStop) {
  AsyncTestLoop loop;
  StopSource stop;
  int trims = 0;
  auto trimmer = Spawn(loop.Executor(), ServiceShell::TrimHeapAsync(stop.Token(), loop.Time, [&] { ++trims; }));
  loop.Run();
  loop.Advance(29s);
  EXPECT_EQ(trims, 0);
  loop.Advance(1s);
  EXPECT_EQ(trims, 1);
  loop.Advance(60s);
  EXPECT_EQ(trims, 3);
  stop.RequestStop();
  loop.Run();
  ASSERT_TRUE(trimmer.IsDone());
  EXPECT_NO_THROW(trimmer.Get()) << "ends quietly";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DRAVIN_OWN_ALLOCATOR 0
#else
#define DRAVIN_OWN_ALLOCATOR 1
#endif

// Resident memory of this process in bytes.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ServiceShellTest, ReturningFreeHeapGivesFreedPagesBackToTheSystem) {
  if (!DRAVIN_OWN_ALLOCATOR) GTEST_SKIP() << "a sanitizer's allocator keeps its own heap";
  // Small blocks come from the heap, not from mappings of their own; a
  // block kept behind them stops the allocator from trimming on free.
  constexpr std::size_t kBlock = 16 * 1024;
  constexpr std::size_t kBlocks = 4096;  // 64 MiB
  std::vector<std::unique_ptr<char[]>> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), 1, kBlock);
  }
  const auto guard = std::make_unique<char[]>(kBlock);
  blocks.clear();
  const std::size_t before = ResidentBytes();
  ServiceShell::ReturnFreeHeap();
  const std::size_t after = ResidentBytes();
  EXPECT_GT(before, after + 32 * 1024 * 1024) << "before " << before << ", after " << after;
}

// --- A real signal to a shell in a child process --------------------------

// Writes every entry as one line to a pipe: "<message> result=<value>".
class PipeLog final : public INodeLog {
 public:
  explicit PipeLog(int fd) : fd_(fd) {}
  void Log(NodeLogLevel, std::string_view message, const LogFields& fields) noexcept override {
    if (message == ServiceShell::StoppingMessage) ++stops_;
    std::string line(message);
    for (const auto& field : fields) line += " " + field.Key + "=" + field.Value.Text().value_or("");
    Write(line);
  }
  void Write(std::string line) const noexcept {
    line += '\n';
    [[maybe_unused]] auto n = ::write(fd_, line.data(), line.size());
  }
  int Stops() const noexcept { return stops_; }

 private:
  int fd_;
  std::atomic<int> stops_ = 0;
};

// The shell on a worker pool, as the probe runs it. Once its main task
// has seen the stop it keeps stopping, as an orderly stop takes its time,
// until `stops` "stopping" entries have been logged (10 s at most).
[[noreturn]] void RunShellChild(int fd, int stops) {
  PipeLog log(fd);
  int code = 0;
  {
    WorkerPool pool(2);
    try {
      RunBlocking(pool.Executor(), ServiceShell::RunAsync([&](StopToken stop) -> boost::asio::awaitable<void> {
        log.Write("ready");
        co_await WaitForStopAsync(stop);
        log.Write("main saw stop");
        for (int waited = 0; log.Stops() < stops && waited < 2000; ++waited) {
          co_await TimeProvider::System().DelayAsync(5ms);
        }
      }, log));
      log.Write("returned");
    } catch (...) {
      log.Write("shell failed");
      code = 2;
    }
  }
  ::_exit(code);
}

// Reads lines until `want` arrives or the pipe ends; waits up to 10 s.
// Reads what has come, waiting up to 10 s for it; false when nothing came.
bool ReadMore(int fd, std::string& seen) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  char buffer[256];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  seen.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool ReadUntil(int fd, std::string& seen, const std::string& want) {
  while (seen.find(want) == std::string::npos) {
    if (!ReadMore(fd, seen)) return false;
  }
  return true;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Runs the shell in a child, sends `first` once it is ready and each of
// `during` once its main task has seen the stop, and gives what the child
// logged and how it ended.
struct ChildRun {
  bool Ended = false;
  std::string Seen;
  int Status = 0;
};

ChildRun SignalAChild(int first, const std::vector<int>& during) {
  ChildRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  const pid_t child = ::fork();
  if (child < 0) return run;
  if (child == 0) {
    ::close(fds[0]);
    RunShellChild(fds[1], 1 + static_cast<int>(during.size()));
  }
  ::close(fds[1]);
  bool going = ReadUntil(fds[0], run.Seen, "ready\n");
  if (going) ::kill(child, first);
  going = going && ReadUntil(fds[0], run.Seen, "main saw stop\n");
  for (std::size_t i = 0; going && i < during.size(); ++i) {
    ::kill(child, during[i]);
    // One at a time: two of a kind pending at once would arrive as one.
    while (going && Occurrences(run.Seen, "stopping result=") < 2 + i) going = ReadMore(fds[0], run.Seen);
  }
  run.Ended = going && ReadUntil(fds[0], run.Seen, "returned\n");
  if (!run.Ended) ::kill(child, SIGKILL);
  ::waitpid(child, &run.Status, 0);
  ::close(fds[0]);
  return run;
}

TEST(ServiceShellTest, RealSignalToAChildStopsItCleanly) {
  for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
    const std::string name = ServiceShell::SignalName(signal);
    const ChildRun run = SignalAChild(signal, {});
    EXPECT_TRUE(run.Ended) << name << ": " << run.Seen;
    EXPECT_EQ(run.Seen, "ready\nstopping result=" + name + "\nmain saw stop\nreturned\n");
    EXPECT_TRUE(WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0) << name << " status " << run.Status;
  }
}

// A second signal, the same or another, arrives while the node is already
// stopping: it is logged again and neither kills the process nor disturbs
// the orderly stop.
TEST(ServiceShellTest, SignalsDuringTheOrderlyStopAreLoggedAndHarmless) {
  struct Case {
    int first;
    std::vector<int> during;
  };
  const Case cases[] = {
      {SIGTERM, {SIGTERM}},
      {SIGHUP, {SIGINT, SIGQUIT}},
  };
  for (const auto& c : cases) {
    std::string expected = "ready\nstopping result=" + ServiceShell::SignalName(c.first) + "\nmain saw stop\n";
    for (int signal : c.during) expected += "stopping result=" + ServiceShell::SignalName(signal) + "\n";
    expected += "returned\n";
    const ChildRun run = SignalAChild(c.first, c.during);
    EXPECT_TRUE(run.Ended) << run.Seen;
    EXPECT_EQ(run.Seen, expected);
    EXPECT_TRUE(WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0) << "status " << run.Status;
  }
}

}  // namespace
}  // namespace dravin
