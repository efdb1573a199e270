/*
 * Provides loopback endpoints that fail in chosen ways, and a descriptor count to compare before
 * and after a test. A FaultServer runs an accept loop on its own io thread, which hands each
 * connection to a coroutine that acts out the mode. The sockets are touched only on that thread,
 * while the accept count is shared with test threads under a mutex and a condition variable. The
 * destructor closes the acceptor and sockets there and joins before the state goes.
 */
#include "support/fault_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Errors come back as the first tuple element instead of being thrown, so a coroutine can end
// normally when its socket is closed.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::uint16_t ClosedLoopbackPort() {
  static const std::uint16_t port = [] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // close may overwrite errno, so it is saved first.
      const int error = errno;
      close(fd);
      throw std::system_error(error, std::generic_category(), "bind a closed port");
    }
    // Never closed: it holds the port until the process ends.
    return ntohs(address.sin_port);
  }();
  return port;
}

std::size_t OpenDescriptorCount() {
  ClosedLoopbackPort();
  std::size_t count = 0;
  // The iterator's own descriptor on the directory is counted too, so only differences between
  // counts mean something.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

struct FaultServer::Impl {
  Impl(Mode m, std::chrono::milliseconds d)
      : mode(m), delay(d), acceptor(io.Context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        port(acceptor.local_endpoint().port()) {}

  static asio::awaitable<void> AcceptLoop(Impl* impl) {
    for (;;) {
      auto [ec, socket] = co_await impl->acceptor.async_accept(kUse);
      // Closing the acceptor ends the loop, whether it aborts a pending accept or comes between
      // two; other errors are retried.
      if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
      if (ec) continue;
      auto held = std::make_shared<tcp::socket>(std::move(socket));
      // Shared with Handle, so that the destructor can close a socket its coroutine is still
      // waiting on.
      impl->sockets.push_back(held);
      {
        std::lock_guard lock(impl->mutex);
        ++impl->accepted;
      }
      impl->changed.notify_all();
      asio::co_spawn(impl->io.Context(), Handle(impl, held), asio::detached);
    }
  }

  static asio::awaitable<void> Handle(Impl* impl, std::shared_ptr<tcp::socket> socket) {
    boost::system::error_code ignored;
    switch (impl->mode) {
      case Mode::ResetOnAccept:
        // Lingering for zero seconds makes close send RST instead of the usual FIN.
        socket->set_option(tcp::socket::linger(true, 0), ignored);
        socket->close(ignored);
        co_return;
      case Mode::CloseAfterDelay: {
        asio::steady_timer timer(impl->io.Context(), impl->delay);
        co_await timer.async_wait(kUse);
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
        co_return;
      }
      case Mode::Silent: {
        std::array<std::uint8_t, 4096> sink{};
        for (;;) {
          auto [ec, n] = co_await socket->async_read_some(asio::buffer(sink), kUse);
          (void)n;
          // Returning does not close the connection, since sockets still holds it: a client that
          // finishes sending gets no FIN back until the server goes.
          if (ec) co_return;
        }
      }
    }
  }

  const Mode mode;
  const std::chrono::milliseconds delay;
  dravin::testing::LoopbackIoThread io;
  tcp::acceptor acceptor;
  const std::uint16_t port;
  std::vector<std::shared_ptr<tcp::socket>> sockets;  // on the io thread

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t accepted = 0;
};

FaultServer::FaultServer(Mode mode, std::chrono::milliseconds delay)
    : impl_(std::make_shared<Impl>(mode, delay)) {
  asio::co_spawn(impl_->io.Context(), Impl::AcceptLoop(impl_.get()), asio::detached);
}

FaultServer::~FaultServer() {
  // Asio sockets must not be used from two threads at once, so they are closed on the io thread.
  // Join comes before impl_ is released because the coroutines hold a plain Impl pointer.
  asio::post(impl_->io.Context(), [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& socket : impl->sockets) socket->close(ignored);
  });
  impl_->io.Join();
}

std::uint16_t FaultServer::Port() const noexcept { return impl_->port; }

std::size_t FaultServer::Accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool FaultServer::WaitForAccepted(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->accepted >= count; });
}

}  // namespace varnel::testing
