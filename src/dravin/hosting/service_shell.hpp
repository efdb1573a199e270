#pragma once
// Runs a node's main task until a termination signal or the scheduled daily
// restart asks it to stop, returns free heap memory to the system every
// 30 seconds meanwhile, and stops everything in order.
//
//   RunBlocking(pool.Executor(), ServiceShell::RunAsync(
//       [&app](StopToken stop) { return app.RunAsync(stop); }, log, &restart, &TimeProvider::System()));

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/node_log.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/core/time_provider.hpp"
#include "dravin/hosting/restart_schedule.hpp"

namespace dravin {

class ServiceShell {
 public:
  using MainTask = std::function<boost::asio::awaitable<void>(StopToken)>;
  using HeapTrim = std::function<void()>;

  static constexpr std::chrono::seconds TrimInterval{30};
  // A restart is never scheduled sooner than this ahead.
  static constexpr std::chrono::minutes RestartLead{10};

  static constexpr const char* StoppingMessage = "stopping";
  static constexpr const char* RestartScheduledMessage = "restart scheduled";
  static constexpr const char* ScheduledRestartResult = "scheduled_restart";

  // Completes when the node has stopped: after a SIGTERM, SIGINT, SIGQUIT
  // or SIGHUP (each logged as "stopping" with result = its name), after
  // the scheduled restart, or when the main task ends by itself. A
  // cancellation the main task raises after the stop was requested is its
  // normal end; any other failure is raised once the background tasks
  // have stopped. The signals stay handled until the very end, so a
  // signal during the orderly stop does not kill the process. Without a
  // restart controller there is no restart waiter; without a time source
  // the system's is used. The log and the controller must outlive the run.
  static boost::asio::awaitable<void> RunAsync(MainTask main, INodeLog& log, RestartController* restart = nullptr,
                                               TimeProvider* time = nullptr);

  // Every 30 s, the first time 30 s after the start, returns free heap
  // memory to the system; ends quietly at the stop.
  static boost::asio::awaitable<void> TrimHeapAsync(StopToken stop, TimeProvider& time, HeapTrim trim = ReturnFreeHeap);

  // Logs and waits for the next restart of the effective schedule (again
  // after every panel change), then logs "stopping" with result
  // "scheduled_restart" and requests the stop; ends quietly at the stop.
  static boost::asio::awaitable<void> WaitForRestartAsync(RestartController& restart, TimeProvider& time,
                                                          INodeLog& log, StopSource stop);

  // One full, synchronous request to the allocator to return free heap
  // memory to the system (live allocations are not moved).
  static void ReturnFreeHeap() noexcept;

  // "SIGTERM", "SIGINT", "SIGQUIT", "SIGHUP"; the number as text otherwise.
  static std::string SignalName(int signal);
};

}  // namespace dravin
