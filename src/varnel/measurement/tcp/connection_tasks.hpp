#pragma once
// The tasks of one data connection (reader, writer, sampler), run on the
// connection's strand on a stop linked to the block's: the first watched
// task to end, however it ends, stops the others. Each task's failure is
// kept, not thrown, so the owner judges them after all have ended.
//
//   ConnectionTasks tasks(token);
//   tasks.Start(link->Executor(), [self, link](StopToken t) { return self->ReadAsync(link, t); }, true);
//   tasks.Start(link->Executor(), [self, link](StopToken t) { return self->WriteAsync(link, t); }, true);
//   co_await tasks.WaitFirstAsync();   // and stops the rest
//   co_await tasks.JoinAsync();
//   ... tasks.Error(0), tasks.First() ...

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dravin/core/async_event.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/core/task_handle.hpp"

namespace varnel {

class ConnectionTasks {
 public:
  using Work = std::function<boost::asio::awaitable<void>(dravin::StopToken token)>;

  explicit ConnectionTasks(const dravin::StopToken& parent);
  ConnectionTasks(const ConnectionTasks&) = delete;
  ConnectionTasks& operator=(const ConnectionTasks&) = delete;
  // Requests the stop; tasks still running keep what they hold.
  ~ConnectionTasks();

  // Starts `work` on `executor` with the linked token. A `watched` task
  // ending ends the group.
  void Start(const boost::asio::any_io_executor& executor, Work work, bool watched);

  // Completes once a watched task has ended, then stops the others.
  boost::asio::awaitable<void> WaitFirstAsync();
  // Completes once every task has ended.
  boost::asio::awaitable<void> JoinAsync();

  // The index (in start order) of the watched task that ended first; -1
  // before one has.
  int First() const;
  // The failure a task ended with, or null; meaningful after JoinAsync.
  std::exception_ptr Error(std::size_t index) const;

 private:
  struct State {
    dravin::AsyncEvent Ended;
    mutable std::mutex Mutex;
    int First = -1;
    std::vector<std::exception_ptr> Errors;
  };

  dravin::StopSource stop_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<dravin::TaskHandle<void>> handles_;
};

}  // namespace varnel
