#pragma once
// The plumbing both loopback servers share: what a test-side handle and the
// server's thread know about one connection, and the accepting core that
// owns the thread, the listening socket and every live session. A server adds
// only its own protocol on top.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/loopback_io_thread.hpp"

namespace dravin::testing::detail {

// What the test side and the server's thread share about one connection.
// `SessionT` is the I/O side, which lives on the server's thread only.
template <class SessionT>
struct ConnectionState {
  explicit ConnectionState(boost::asio::any_io_executor executor) : Executor(std::move(executor)) {}

  const boost::asio::any_io_executor Executor;
  // Set on the server's thread before the connection is handed out.
  std::weak_ptr<SessionT> Session;

  mutable std::mutex Mutex;
  std::condition_variable Changed;
  bool Ended = false;
  bool Reachable = true;  // false once the server's thread is going away

  // Runs `action` on the server's thread, with the session or null when it is
  // gone; false when the server's thread can no longer be reached.
  bool Post(std::function<void(SessionT*)> action) {
    std::lock_guard lock(Mutex);
    if (!Reachable) return false;
    boost::asio::post(Executor, [session = Session, action = std::move(action)] {
      auto alive = session.lock();
      action(alive.get());
    });
    return true;
  }

  template <class Change>
  void Update(Change change) {
    {
      std::lock_guard lock(Mutex);
      change();
    }
    Changed.notify_all();
  }
};

// Queues `op` on the session and waits for its outcome; an `Op` carries its
// own `Done` promise.
template <class State, class Op>
bool SubmitOp(State& state, Op op, std::chrono::milliseconds timeout) {
  auto result = op.Done->get_future();
  const bool posted = state.Post([op = std::move(op)](auto* session) mutable {
    if (session != nullptr)
      session->Enqueue(std::move(op));
    else
      op.Done->set_value(false);
  });
  return posted && WaitForResult(result, timeout);
}

template <class State>
void PostAbort(State& state) {
  state.Post([](auto* session) {
    if (session != nullptr) session->Abort();
  });
}

// The thread, the listening socket and the sessions of one loopback server,
// with the queue of connections ready for the test. `Connection` is the
// test's handle, built from a `std::shared_ptr<State>`.
template <class Connection, class State, class SessionT>
class LoopbackServerCore {
 public:
  using Timeout = std::chrono::milliseconds;

  // Port 0 takes an ephemeral port.
  explicit LoopbackServerCore(const std::string& bindAddress, std::uint16_t port = 0) : acceptor_(io_.Context()) {
    const boost::asio::ip::tcp::endpoint endpoint(LoopbackAddress(bindAddress), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    local_ = acceptor_.local_endpoint();
  }
  LoopbackServerCore(const LoopbackServerCore&) = delete;
  LoopbackServerCore& operator=(const LoopbackServerCore&) = delete;

  boost::asio::io_context& Context() noexcept { return io_.Context(); }
  const boost::asio::ip::tcp::endpoint& Local() const noexcept { return local_; }

  // Starts accepting; `startSession` runs on the server's thread for every
  // connection that comes in.
  void Start(std::function<void(boost::asio::ip::tcp::socket)> startSession) {
    startSession_ = std::move(startSession);
    boost::asio::co_spawn(io_.Context(), AcceptLoop(this), boost::asio::detached);
  }

  // Records a new connection's state, so that shutdown can cut it off, and
  // readies its socket. On the server's thread.
  void Register(const std::shared_ptr<State>& state, boost::asio::ip::tcp::socket& socket) {
    {
      std::lock_guard lock(Mutex);
      if (stopping_) state->Reachable = false;
      std::erase_if(states_, [](const auto& weak) { return weak.expired(); });
      states_.push_back(state);
    }
    // Small frames (fragments, headers) must not wait for delayed ACKs.
    boost::system::error_code noDelayIgnored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), noDelayIgnored);
    std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
  }

  // Ties the session to its state and runs it. On the server's thread.
  template <class Session>
  void Launch(const std::shared_ptr<State>& state, const std::shared_ptr<Session>& session) {
    state->Session = session;
    sessions_.push_back(session);
    boost::asio::co_spawn(io_.Context(), Session::Run(session), boost::asio::detached);
  }

  // Changes server-wide counters under the lock, and wakes whoever waits.
  template <class Change>
  void Update(Change change) {
    {
      std::lock_guard lock(Mutex);
      change();
    }
    acceptedChanged_.notify_all();
  }

  void CountFailed() {
    Update([&] { ++failed_; });
  }

  std::size_t Failed() const {
    std::lock_guard lock(Mutex);
    return failed_;
  }

  // Hands the connection to the test.
  void Publish(const std::shared_ptr<State>& state) {
    Update([&] { accepted_.push_back(std::make_shared<Connection>(state)); });
  }

  std::shared_ptr<Connection> Accept(Timeout timeout) {
    std::unique_lock lock(Mutex);
    if (!acceptedChanged_.wait_for(lock, timeout, [&] { return !accepted_.empty(); }))
      return nullptr;
    auto connection = std::move(accepted_.front());
    accepted_.pop_front();
    return connection;
  }

  void Shutdown() {
    std::vector<std::shared_ptr<State>> live;
    {
      std::lock_guard lock(Mutex);
      stopping_ = true;
      for (const auto& weak : states_)
        if (auto state = weak.lock()) live.push_back(std::move(state));
    }
    // From here no handle posts to the server's thread any more.
    for (const auto& state : live) state->Update([&] { state->Reachable = false; });
    boost::asio::post(io_.Context(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (const auto& weak : sessions_)
        if (auto session = weak.lock()) session->Stop();
    });
    io_.Join();
  }

  // Guards the server-wide counters, the servers' own ones included.
  mutable std::mutex Mutex;

 private:
  static boost::asio::awaitable<void> AcceptLoop(LoopbackServerCore* core) {
    for (;;) {
      auto [ec, socket] =
          co_await core->acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted || !core->acceptor_.is_open()) co_return;
      if (!ec) core->startSession_(std::move(socket));
    }
  }

  LoopbackIoThread io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  std::function<void(boost::asio::ip::tcp::socket)> startSession_;

  // Only on the server's thread.
  std::vector<std::weak_ptr<SessionT>> sessions_;

  std::condition_variable acceptedChanged_;
  std::deque<std::shared_ptr<Connection>> accepted_;
  std::vector<std::weak_ptr<State>> states_;
  std::size_t failed_ = 0;
  bool stopping_ = false;
};

}  // namespace dravin::testing::detail
