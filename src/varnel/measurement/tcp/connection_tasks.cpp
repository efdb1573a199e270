#include "varnel/measurement/tcp/connection_tasks.hpp"

namespace varnel {

ConnectionTasks::ConnectionTasks(const dravin::StopToken& parent) : stop_(dravin::StopSource::Linked({parent})) {}

ConnectionTasks::~ConnectionTasks() { stop_.RequestStop(); }

void ConnectionTasks::Start(const boost::asio::any_io_executor& executor, Work work, bool watched) {
  std::size_t index;
  {
    std::lock_guard lock(state_->Mutex);
    index = state_->Errors.size();
    state_->Errors.emplace_back();
  }
  auto state = state_;
  dravin::StopToken token = stop_.Token();
  handles_.push_back(dravin::Spawn(executor, [state, work = std::move(work), token, index,
                                              watched]() -> boost::asio::awaitable<void> {
    std::exception_ptr error;
    try {
      co_await work(token);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(state->Mutex);
      state->Errors[index] = error;
      if (watched && state->First < 0) state->First = static_cast<int>(index);
    }
    if (watched) state->Ended.Set();
  }));
}

boost::asio::awaitable<void> ConnectionTasks::WaitFirstAsync() {
  auto state = state_;
  co_await state->Ended.WaitAsync();
  stop_.RequestStop();
}

boost::asio::awaitable<void> ConnectionTasks::JoinAsync() {
  const std::vector<dravin::TaskHandle<void>> handles = handles_;
  for (const auto& handle : handles) co_await handle.WaitAsync();
}

int ConnectionTasks::First() const {
  std::lock_guard lock(state_->Mutex);
  return state_->First;
}

std::exception_ptr ConnectionTasks::Error(std::size_t index) const {
  std::lock_guard lock(state_->Mutex);
  return index < state_->Errors.size() ? state_->Errors[index] : nullptr;
}

}  // namespace varnel
