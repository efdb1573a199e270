/*
 * Keeps the first task to end and stops the connection for it once armed; TrackedTask reports
 * returns and exceptions alike.
 */
#include "dravin/link/first_task_end.hpp"

#include <utility>

namespace dravin {

void FirstTaskEnd::Record(int task) {
  int expected = Nobody;
  which_.compare_exchange_strong(expected, task);
  ended_.Set();
  if (armed_.load()) connection_.RequestStop();
}

void FirstTaskEnd::Arm() {
  // Stored before which_ is read, while Record writes them in reverse, so one side sees the other.
  armed_.store(true);
  if (which_.load() != Nobody) connection_.RequestStop();
}

boost::asio::awaitable<void> TrackedTask(boost::asio::awaitable<void> task, std::shared_ptr<FirstTaskEnd> first,
                                         int which) {
  try {
    co_await std::move(task);
  } catch (...) {
    first->Record(which);
    throw;
  }
  first->Record(which);
}

}  // namespace dravin
