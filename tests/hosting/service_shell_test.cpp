#include "dravin/hosting/service_shell.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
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
  ServiceShell::ReturnFreeHeap();
}

// --- A real signal to a shell in a child process --------------------------

// Writes every entry as one line to a pipe: "<message> result=<value>".
class PipeLog final : public INodeLog {
 public:
  explicit PipeLog(int fd) : fd_(fd) {}
  void Log(NodeLogLevel, std::string_view message, const LogFields& fields) noexcept override {
    std::string line(message);
    for (const auto& field : fields) line += " " + field.Key + "=" + field.Value.Text().value_or("");
    Write(line);
  }
  void Write(std::string line) const noexcept {
    line += '\n';
    [[maybe_unused]] auto n = ::write(fd_, line.data(), line.size());
  }

 private:
  int fd_;
};

// The shell on a worker pool, as the probe runs it.
[[noreturn]] void RunShellChild(int fd) {
  PipeLog log(fd);
  int code = 0;
  {
    WorkerPool pool(2);
    try {
      RunBlocking(pool.Executor(), ServiceShell::RunAsync([&](StopToken stop) -> boost::asio::awaitable<void> {
        log.Write("ready");
        co_await WaitForStopAsync(stop);
        log.Write("main saw stop");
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
bool ReadUntil(int fd, std::string& seen, const std::string& want) {
  while (seen.find(want) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

TEST(ServiceShellTest, RealSignalToAChildStopsItCleanly) {
  for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      RunShellChild(fds[1]);
    }
    ::close(fds[1]);
    std::string seen;
    const bool ready = ReadUntil(fds[0], seen, "ready\n");
    if (ready) ::kill(child, signal);
    const bool ended = ready && ReadUntil(fds[0], seen, "returned\n");
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);

    const std::string name = ServiceShell::SignalName(signal);
    EXPECT_TRUE(ended) << name << ": " << seen;
    EXPECT_NE(seen.find("stopping result=" + name + "\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("main saw stop\n"), std::string::npos) << seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " status " << status;
  }
}

}  // namespace
}  // namespace dravin
