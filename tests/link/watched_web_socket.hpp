#pragma once
// A real client WebSocket that counts what the transport asks of it, so
// that a test on the manual clock can move time only once the transport is
// in the state it means: time that passes while the transport reads or
// writes counts against its keep-alive, and a read that has not begun yet,
// or a ping still winding down, on a loaded machine would otherwise be
// charged whole steps of the clock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dravin/link/client_web_socket.hpp"
#include "link/link_test_helpers.hpp"

namespace dravin::testing {

class WatchedWebSocket final : public ClientWebSocket {
 public:
  explicit WatchedWebSocket(std::unique_ptr<ClientWebSocket> inner) : inner_(std::move(inner)) {}

  boost::asio::any_io_executor Executor() const override { return inner_->Executor(); }
  boost::asio::awaitable<ReadPart> ReadSomeAsync(std::span<std::uint8_t> buffer, StopToken stop) override {
    ++readsBegun_;
    return inner_->ReadSomeAsync(buffer, std::move(stop));
  }
  boost::asio::awaitable<void> WriteAsync(RpcFrame message, StopToken stop) override {
    return inner_->WriteAsync(std::move(message), std::move(stop));
  }
  boost::asio::awaitable<void> PingAsync(StopToken stop) override {
    co_await inner_->PingAsync(std::move(stop));
    ++pingsSent_;
  }
  boost::asio::awaitable<void> CloseAsync(std::uint16_t code, std::string reason, StopToken stop) override {
    return inner_->CloseAsync(code, std::move(reason), std::move(stop));
  }
  boost::asio::awaitable<void> AbortAsync(std::string reason) override {
    return inner_->AbortAsync(std::move(reason));
  }
  std::uint64_t PongsReceived() const noexcept override { return inner_->PongsReceived(); }

  // A transport's receive is under way from before its first read begins.
  int ReadsBegun() const noexcept { return readsBegun_.load(); }

  // True once `pings` pings went out and the transport's tasks that sent
  // them have ended. Those tasks run on the connection's strand and end
  // without a further suspension after the ping, so a check made on the
  // strand that sees the count comes after them.
  bool WaitForPingSends(int pings) {
    return Eventually([&] {
      return AwaitOn(Executor(), [](WatchedWebSocket* self) -> boost::asio::awaitable<int> {
               co_return self->pingsSent_.load();
             }(this)) == pings;
    });
  }

 private:
  std::unique_ptr<ClientWebSocket> inner_;
  std::atomic<int> readsBegun_{0};
  std::atomic<int> pingsSent_{0};
};

}  // namespace dravin::testing
