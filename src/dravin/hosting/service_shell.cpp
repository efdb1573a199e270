/*
 * Runs the main task beside helper coroutines: a signal watcher, a heap trimmer and, given a
 * controller, a restart waiter. A signal, a due restart or the end of the main task requests the
 * common stop. The trimmer and the waiter are joined first; the watcher has an end token of its
 * own and is joined last. The first failure kept along the way is rethrown after that, so a later
 * one is dropped.
 */
#include "dravin/hosting/service_shell.hpp"

#include <malloc.h>

#include <csignal>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "dravin/core/async_event.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/core/periodic_timer.hpp"
#include "dravin/core/stop_aware.hpp"
#include "dravin/core/task_handle.hpp"

namespace dravin {

namespace {

constexpr const char* ResultField = "result";
constexpr const char* AtField = "at";
constexpr const char* SourceField = "source";
constexpr const char* LocalSource = "local";
constexpr const char* PanelSource = "panel";
constexpr const char* NoMainTaskMessage = "the service shell needs a main task";

// Registration order; removal runs the other way round.
constexpr int HandledSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP};

// Logs each termination signal and requests the stop, until `end` stops.
boost::asio::awaitable<void> WatchSignalsAsync(std::shared_ptr<boost::asio::signal_set> signals, INodeLog& log,
                                               StopSource stop, StopToken end) {
  // The loop goes on after a signal, so a second one is logged as well and requests the stop
  // again, which is already under way.
  for (;;) {
    int signal = 0;
    try {
      signal = co_await signals->async_wait(StopAware(end));
    } catch (const OperationCanceledException&) {
      co_return;
    }
    log.Log(NodeLogLevel::Info, ServiceShell::StoppingMessage, {{ResultField, ServiceShell::SignalName(signal)}});
    stop.RequestStop();
  }
}

// Waits for a task, keeping its failure when none is kept yet.
boost::asio::awaitable<void> JoinInto(const TaskHandle<void>& task, std::exception_ptr& kept) {
  try {
    co_await task.WaitAsync();
  } catch (...) {
    if (!kept) kept = std::current_exception();
  }
}

}  // namespace

std::string ServiceShell::SignalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGHUP: return "SIGHUP";
  }
  return std::to_string(signal);
}

// A pad of zero asks glibc to keep no spare room at the top of the heap.
void ServiceShell::ReturnFreeHeap() noexcept { ::malloc_trim(0); }

boost::asio::awaitable<void> ServiceShell::RunAsync(MainTask main, INodeLog& log, RestartController* restart,
                                                    TimeProvider* time) {
  if (!main) throw ArgumentException(NoMainTaskMessage);
  TimeProvider& clock = time ? *time : TimeProvider::System();
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;

  StopSource stop;
  // The signal set lives on a strand of its own; only its watcher touches
  // it until the watcher has ended.
  const boost::asio::any_io_executor signalStrand = boost::asio::make_strand(executor);
  auto signals = std::make_shared<boost::asio::signal_set>(signalStrand);
  // From here on the signals no longer kill the process. One that arrives before the watcher waits
  // is queued by Asio, not lost.
  for (int signal : HandledSignals) signals->add(signal);
  StopSource endWatch;
  TaskHandle<void> watcher = Spawn(signalStrand, WatchSignalsAsync(signals, log, stop, endWatch.Token()));

  TaskHandle<void> trimmer = Spawn(executor, TrimHeapAsync(stop.Token(), clock));
  TaskHandle<void> waiter;
  if (restart) waiter = Spawn(executor, WaitForRestartAsync(*restart, clock, log, stop));

  // Failures are stored and dealt with after the handlers, because C++ allows no co_await inside a
  // catch block and the helpers must be joined first.
  std::exception_ptr kept;
  try {
    // Named first: a temporary inside the awaited expression would be
    // destroyed twice by g++ 12 when the main task throws.
    const StopToken token = stop.Token();
    co_await main(token);
  } catch (const OperationCanceledException&) {
    // A cancellation nobody asked for is a failure like any other.
    if (!stop.StopRequested()) kept = std::current_exception();
  } catch (...) {
    kept = std::current_exception();
  }

  // Needed when the main task ends by itself or fails: without it the trimmer and the waiter would
  // run on and the joins below would not finish.
  stop.RequestStop();
  co_await JoinInto(trimmer, kept);
  co_await JoinInto(waiter, kept);

  endWatch.RequestStop();
  co_await JoinInto(watcher, kept);
  for (auto it = std::rbegin(HandledSignals); it != std::rend(HandledSignals); ++it) signals->remove(*it);

  if (kept) std::rethrow_exception(kept);
}

boost::asio::awaitable<void> ServiceShell::TrimHeapAsync(StopToken stop, TimeProvider& time, HeapTrim trim) {
  PeriodicTimer timer(time, TrimInterval);
  for (;;) {
    try {
      co_await timer.WaitForNextTickAsync(stop);
    } catch (const OperationCanceledException&) {
      co_return;
    }
    trim();
  }
}

boost::asio::awaitable<void> ServiceShell::WaitForRestartAsync(RestartController& restart, TimeProvider& time,
                                                               INodeLog& log, StopSource stop) {
  while (!stop.StopRequested()) {
    // The change token first: a change after it was read still wakes us.
    const StopToken change = restart.ChangeToken();
    const std::optional<RestartSchedule> schedule = restart.Effective();
    StopSource wake = StopSource::Linked({stop.Token(), change});

    if (!schedule) {
      // Either a panel change or the stop ends this wait; the loop condition then tells which it
      // was.
      co_await WaitForStopAsync(wake.Token());
      continue;
    }

    // The search starts ten minutes from now, so a restart nearer than that is skipped. At 03:55 a
    // 04:00 schedule is searched from 04:05 and gives tomorrow's. A panel change also comes back
    // here, so even resending the same schedule at 03:55 moves the restart by a day.
    const OffsetDateTime next = schedule->NextAfter(time.UtcNow() + RestartLead);
    log.Log(NodeLogLevel::Info, RestartScheduledMessage,
            {{AtField, next.ToRoundTripString()}, {SourceField, restart.Local() ? LocalSource : PanelSource}});
    // The clock is read again without the lead, so this is the real distance to the restart,
    // rounded down to whole milliseconds.
    const auto wait = std::chrono::floor<std::chrono::milliseconds>(next.Instant - time.UtcNow());
    bool woken = false;
    try {
      co_await time.DelayAsync(wait, wake.Token());
    } catch (const OperationCanceledException&) {
      woken = true;
    }
    // A cancelled delay is not a restart: the next round ends at the stop or computes the time
    // anew from the changed schedule.
    if (woken) continue;

    log.Log(NodeLogLevel::Info, StoppingMessage, {{ResultField, ScheduledRestartResult}});
    stop.RequestStop();
    co_return;
  }
}

}  // namespace dravin
