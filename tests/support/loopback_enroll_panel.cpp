#include "support/loopback_enroll_panel.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace dravin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so a client that hangs
// up takes an ordinary branch and no exception leaves a detached coroutine.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Far above anything enrollment sends; a bound all the same.
constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;

bool SameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for `b` and would read past
  // it.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // can hold.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  const std::string* found = nullptr;
  for (const auto& [key, value] : Headers) {
    if (!SameName(key, name)) continue;
    // A second match gives none even when both values are equal.
    if (found != nullptr) return std::nullopt;
    found = &value;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

struct LoopbackEnrollPanel::Impl {
  explicit Impl(LoopbackEnrollPanelOptions opts)
      : options(std::move(opts)), ssl(MakeServerContext(options.Certificate)), acceptor(io.Context()) {
    // Port 0 lets the system pick a free port, which is read back below once the socket is bound.
    const tcp::endpoint endpoint(LoopbackAddress(options.BindAddress), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Comes last because the io thread has been running since `io` was built and may enter the
    // loop at once, so the acceptor must already be listening.
    asio::co_spawn(io.Context(), AcceptLoop(this), asio::detached);
  }

  void Shutdown() {
    // Posted, because the acceptor and the sockets are in use on the io thread. Closing them makes
    // pending operations complete with an error, the coroutines return, and Join finds no work
    // left instead of running into its limit.
    asio::post(io.Context(), [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      for (const auto& weak : sockets) {
        if (auto socket = weak.lock()) socket->close(ignored);
      }
    });
    io.Join();
  }

  static asio::awaitable<void> AcceptLoop(Impl* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(kUse);
      // Tested before `ec`: the accept that Shutdown cancels also reports an error, and `continue`
      // would then keep the loop going on a closed acceptor.
      if (!self->acceptor.is_open()) co_return;
      if (ec) continue;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      // Drops the entries of finished connections, so the list doesn't grow with every connection
      // ever made.
      std::erase_if(self->sockets, [](const auto& weak) { return weak.expired(); });
      self->sockets.push_back(shared);
      asio::co_spawn(self->io.Context(), Serve(self, shared), asio::detached);
    }
  }

  static asio::awaitable<void> Serve(Impl* self, std::shared_ptr<tcp::socket> socket) {
    if (!self->options.Tls) {
      co_await Exchange(self, *socket, *socket);
      co_return;
    }
    // The stream only refers to the socket, so Shutdown's close of the shared socket also ends a
    // TLS connection. The coroutine's `socket` parameter keeps it alive meanwhile.
    asio::ssl::stream<tcp::socket&> stream(*socket, self->ssl);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse);
    if (ec) {
      self->CountFailed();
      co_return;
    }
    co_await Exchange(self, stream, *socket);
  }

  template <class Stream>
  static asio::awaitable<void> Exchange(Impl* self, Stream& stream, tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBytes);
    auto [readError, read] = co_await http::async_read(stream, buffer, parser, kUse);
    (void)read;
    if (readError) {
      self->CountFailed();
      co_return;
    }
    const auto& request = parser.get();
    RecordedRequest recorded;
    recorded.Method = std::string(request.method_string());
    recorded.Target = std::string(request.target());
    for (const auto& field : request) {
      recorded.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    recorded.Body = request.body();
    const PanelAnswer answer = self->Record(std::move(recorded));

    if (answer.Hang) {
      // Until the client or the panel's shutdown ends the connection.
      std::array<char, 256> sink{};
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kUse);
        (void)n;
        if (ec) co_return;
      }
    }

    // Written by hand, so that the framing is exactly what the answer asks.
    std::string head = "HTTP/1.1 " + std::to_string(answer.Status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(answer.Status))) + "\r\n";
    head += "Content-Type: " + answer.ContentType + "\r\n";
    head += "Connection: close\r\n";
    if (!answer.UntilClose) head += "Content-Length: " + std::to_string(answer.Body.size()) + "\r\n";
    head += "\r\n";
    const std::string_view body =
        std::string_view(answer.Body).substr(0, answer.CutAfter.value_or(answer.Body.size()));
    const std::array<asio::const_buffer, 2> message{asio::buffer(head), asio::buffer(body.data(), body.size())};
    auto [writeError, written] = co_await asio::async_write(stream, message, kUse);
    (void)written;
    if (!writeError && answer.CloseNotify && self->options.Tls) co_await Shutdown(stream);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Sends the close notice; the client's reply, or its close, ends it.
  template <class Stream>
  static asio::awaitable<void> Shutdown(Stream& stream) {
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      auto [ec] = co_await stream.async_shutdown(kUse);
      (void)ec;
    }
    co_return;
  }

  PanelAnswer Record(RecordedRequest request) {
    std::lock_guard lock(mutex);
    // Looked up before the move below, which takes the target away from `request`. The whole
    // target is compared, query included: a script for "/a" doesn't answer "/a?x=1".
    const auto it = answers.find(request.Target);
    requests.push_back(std::move(request));
    if (it != answers.end()) return it->second;
    PanelAnswer notFound;
    notFound.Status = 404;
    notFound.ContentType = "text/plain";
    notFound.Body = "no such endpoint";
    return notFound;
  }

  void CountFailed() {
    std::lock_guard lock(mutex);
    ++failed;
  }

  const LoopbackEnrollPanelOptions options;
  asio::ssl::context ssl;
  LoopbackIoThread io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  // Only on the panel's thread.
  std::vector<std::weak_ptr<tcp::socket>> sockets;

  // Guards the three members below, which both the io thread and the test's thread touch.
  mutable std::mutex mutex;
  std::map<std::string, PanelAnswer> answers;
  std::vector<RecordedRequest> requests;
  std::size_t failed = 0;
};

LoopbackEnrollPanel::LoopbackEnrollPanel(LoopbackEnrollPanelOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

LoopbackEnrollPanel::~LoopbackEnrollPanel() { impl_->Shutdown(); }

std::uint16_t LoopbackEnrollPanel::Port() const noexcept { return impl_->port; }

std::string LoopbackEnrollPanel::Url(std::string_view suffix) const {
  const bool v6 = impl_->options.BindAddress == "::1";
  // An IPv6 address needs brackets in a URL to keep its colons apart from the port's.
  return std::string(impl_->options.Tls ? "https://" : "http://") + (v6 ? "[::1]" : "127.0.0.1") + ":" +
         std::to_string(impl_->port) + std::string(suffix);
}

void LoopbackEnrollPanel::Answer(const std::string& path, PanelAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers[path] = std::move(answer);
}

std::vector<RecordedRequest> LoopbackEnrollPanel::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t LoopbackEnrollPanel::FailedConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->failed;
}

}  // namespace dravin::testing
