/*
 * Accepts loopback connections and puts each through a chain of checks: an optional knock on the
 * raw socket, an optional TLS handshake, an authenticated hello, and a responder lookup by the key
 * in that hello. A check that fails leaves a record naming the stage and ends the connection; one
 * that passes them all is recorded as served, then run by its responder. Accepting stays on the io
 * thread, while connections run there or on a thread each, so records, live connections and
 * threads share one mutex. The destructor requests a stop, closes the sockets, then joins the io
 * thread before the connection threads.
 */
#include "support/loopback_data_acceptor.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dravin/core/stop_token.hpp"
#include "varnel/measurement/tcp/tcp_link.hpp"

namespace varnel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first tuple element instead of being thrown, so each stage can record
// its own outcome.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kKnockSize = 32;
constexpr std::size_t kHelloSize = 47;
// The tag fills the rest of the hello: 31 + 16 = 47 bytes.
constexpr std::size_t kHelloTagAt = 31;
constexpr std::int64_t kKnockStepMs = 30000;
// The content type of the record that carries a TLS ClientHello.
constexpr std::uint8_t kTlsHandshakeRecord = 0x16;

std::array<std::uint8_t, 32> Hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  // An empty span may carry a null pointer, so a real address goes in with length 0.
  static const unsigned char empty = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.empty() ? &empty : data.data(), data.size(),
       out.data(), &length);
  return out;
}

// Starts at the last byte, so that one ends up highest: 34 12 gives 0x12, then 0x1234. `bytes`
// must be at most 8, or the high ones are shifted out.
std::uint64_t LoadLittle(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

}  // namespace

// HMAC-SHA256 over 24 bytes, the step then the random part, cut to its first 16 bytes. Reads
// exactly 16 bytes from `random16`.
std::array<std::uint8_t, 16> ReferenceKnockMac(const std::array<std::uint8_t, 32>& key, std::int64_t step,
                                               const std::uint8_t* random16) {
  std::array<std::uint8_t, 24> data{};
  const auto unsignedStep = static_cast<std::uint64_t>(step);
  // Big-endian, unlike the hello's integers: step 3 becomes seven zero bytes and then 03.
  for (int i = 0; i < 8; ++i) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unsignedStep >> (56 - 8 * i));
  std::copy(random16, random16 + 16, data.begin() + 8);
  const auto full = Hmac(key, data);
  std::array<std::uint8_t, 16> mac{};
  std::copy(full.begin(), full.begin() + 16, mac.begin());
  return mac;
}

const char* NameOf(DataConnectionRecord::Outcome outcome) noexcept {
  switch (outcome) {
    case DataConnectionRecord::Outcome::Served: return "served";
    case DataConnectionRecord::Outcome::KnockRefused: return "knock refused";
    case DataConnectionRecord::Outcome::TlsFailed: return "tls failed";
    case DataConnectionRecord::Outcome::HelloRefused: return "hello refused";
    case DataConnectionRecord::Outcome::NoResponder: return "no responder";
    case DataConnectionRecord::Outcome::Ended: return "ended";
  }
  // Reached only by a value outside the cases above.
  return "?";
}

struct LoopbackDataAcceptor::Impl {
  explicit Impl(LoopbackDataAcceptorOptions opts)
      : options(std::move(opts)), acceptor(io.Context()), responders(TcpResponderRegistry::Create()) {
    // Without a certificate `tls` stays null, and Serve then passes a null context to each stream.
    if (options.Certificate) {
      tls = std::make_shared<asio::ssl::context>(dravin::testing::MakeServerContext(*options.Certificate));
    }
    const tcp::endpoint endpoint(dravin::testing::LoopbackAddress(options.BindAddress), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    // Bound to port 0, so the system picks a free port and it has to be read back. The socket
    // already listens here, so a dial made before the accept loop runs waits in the backlog.
    port = acceptor.local_endpoint().port();
  }

  // Needs a full 32-byte knock and both `KnockKey` and `Time` set. The first 16 bytes are the
  // random part, the last 16 the MAC over it.
  bool KnockValid(const std::vector<std::uint8_t>& knock) const {
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           options.Time->UtcNow().time_since_epoch())
                           .count();
    const std::int64_t step = nowMs / kKnockStepMs;
    // One step either side is accepted, which absorbs a token made just before a step boundary and
    // small clock differences. At 95000 ms the step is 3, so tokens of steps 2, 3 and 4 pass.
    for (std::int64_t s = step - 1; s <= step + 1; ++s) {
      const auto mac = ReferenceKnockMac(*options.KnockKey, s, knock.data());
      if (CRYPTO_memcmp(mac.data(), knock.data() + 16, 16) == 0) return true;
    }
    return false;
  }

  // Magic "NM", version 1, our session id, and the tag over bytes 0-30.
  bool HelloValid(const std::vector<std::uint8_t>& hello) const {
    // Needs all 47 bytes; the caller tests for a read error first.
    if (hello[0] != 0x4E || hello[1] != 0x4D || hello[2] != 1) return false;
    if (LoadLittle(hello.data() + 3, 8) != options.SessionId) return false;
    // Bytes 11 to 30 are not compared above, but the tag covers them, so the key read from them
    // later is authenticated too.
    const auto tag = Hmac(options.SessionKey, std::span(hello).first(kHelloTagAt));
    return CRYPTO_memcmp(tag.data(), hello.data() + kHelloTagAt, 16) == 0;
  }

  void Record(DataConnectionRecord record) {
    {
      std::lock_guard lock(mutex);
      records.push_back(std::move(record));
    }
    changed.notify_all();
  }

  static asio::awaitable<void> AcceptLoop(Impl* impl) {
    for (;;) {
      asio::any_io_executor executor = impl->io.Context().get_executor();
      // The thread must exist before the accept, because the accepted socket is tied to the
      // executor passed in. One thread is therefore always waiting for the next connection.
      if (impl->options.ThreadPerConnection) {
        auto thread = std::make_unique<LinkThread>();
        executor = thread->Executor();
        std::lock_guard lock(impl->mutex);
        impl->threads.push_back(std::move(thread));
      }
      auto [ec, socket] = co_await impl->acceptor.async_accept(executor, kUse);
      // A closed acceptor ends the loop; other accept errors cost only that one attempt.
      if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
      if (ec) continue;
      // Echoes are small and must not wait for delayed acknowledgements.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Numbers start at 1 and follow the order of acceptance.
      asio::co_spawn(executor, Serve(impl, std::move(socket), ++impl->numbers), asio::detached);
    }
  }

  static asio::awaitable<void> Serve(Impl* impl, tcp::socket socket, std::int32_t number) {
    DataConnectionRecord record;
    auto stream = std::make_unique<TcpDataStream>(std::move(socket), impl->tls);
    // Follows `stream` when it is replaced below. The deadline captures this variable by
    // reference, so it closes the new stream and not the old one.
    TcpDataStream* raw = stream.get();
    // The checks share one deadline, so a dialer that stalls cannot hold
    // the fixture. It closes whichever stream is current when it fires
    // (the frame is then suspended, so `raw` is alive); cancelled, it
    // touches nothing.
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(dravin::testing::kFixtureWait);
    deadline.async_wait([&raw](const boost::system::error_code& ec) {
      if (!ec) raw->Close();
    });

    if (impl->options.KnockKey) {
      record.Knock.resize(kKnockSize);
      // Read from the socket beneath TLS, and exactly 32 bytes, so that whatever follows stays
      // there for the handshake or the hello.
      auto [ec, n] = co_await asio::async_read(raw->Socket(), asio::buffer(record.Knock), kUse);
      // Keeps only what arrived: if the dialer closes after 10 bytes, the record shows those 10.
      // The error test then comes first, so KnockValid never sees a short buffer.
      record.Knock.resize(n);
      if (ec || !impl->KnockValid(record.Knock)) {
        record.Result = DataConnectionRecord::Outcome::KnockRefused;
        impl->Record(std::move(record));
        co_return;
      }
    }
    if (raw->Tls() != nullptr && impl->options.AlsoPlain) {
      std::array<std::uint8_t, 1> first{};
      // Peeking leaves the byte in the socket for whichever reader comes next. A plain hello
      // starts with 0x4E, so it cannot be taken for a TLS record. A failed peek falls through to
      // the handshake, which reports the failure.
      auto [ec, n] = co_await raw->Socket().async_receive(asio::buffer(first), tcp::socket::message_peek, kUse);
      if (!ec && n == 1 && first[0] != kTlsHandshakeRecord) {
        stream = std::make_unique<TcpDataStream>(std::move(raw->Socket()));
        raw = stream.get();
      }
    }
    if (TcpDataStream::TlsStream* tls = raw->Tls()) {
      if (auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, kUse); ec) {
        record.Result = DataConnectionRecord::Outcome::TlsFailed;
        impl->Record(std::move(record));
        co_return;
      }
      // Null when the client sent no server name.
      const char* name = SSL_get_servername(tls->native_handle(), TLSEXT_NAMETYPE_host_name);
      if (name != nullptr) record.ServerName = name;
    }
    record.Hello.resize(kHelloSize);
    auto [helloError, helloRead] = co_await asio::async_read(*raw, asio::buffer(record.Hello), kUse);
    record.Hello.resize(helloRead);
    // From here the connection may live as long as its responder wants. The earlier returns
    // destroy the timer, which cancels it as well.
    deadline.cancel();
    if (helloError || !impl->HelloValid(record.Hello)) {
      record.Result = DataConnectionRecord::Outcome::HelloRefused;
      impl->Record(std::move(record));
      co_return;
    }
    // Little-endian like the session id: 01 02 00 00 is key 513.
    record.Key = static_cast<std::uint32_t>(LoadLittle(record.Hello.data() + 11, 4));
    TcpResponder responder = impl->responders->Find(record.Key);
    if (!responder) {
      record.Result = DataConnectionRecord::Outcome::NoResponder;
      impl->Record(std::move(record));
      co_return;
    }
    auto session = std::make_shared<DataSession>(impl->options.SessionKey, impl->options.SessionId);
    auto connection = std::make_shared<TcpConnection>(std::move(stream), number, session, record.Key);
    {
      // Listed before its record is published, so a test woken by that record can already reach
      // the connection through CloseAll or AbortAll. Expired entries are dropped here to keep the
      // list from growing.
      std::lock_guard lock(impl->mutex);
      std::erase_if(impl->live, [](const auto& weak) { return weak.expired(); });
      impl->live.push_back(connection);
    }
    record.Result = DataConnectionRecord::Outcome::Served;
    impl->Record(std::move(record));
    try {
      co_await responder(connection, impl->stop.Token());
    } catch (...) {
      // A responder's failure shows up as the connection ending.
    }
  }

  // On the io thread.
  void EndLive(bool reset) {
    // Strong references are gathered under the lock and closed after it, so closing never happens
    // with the mutex held.
    std::vector<std::shared_ptr<TcpConnection>> connections;
    {
      std::lock_guard lock(mutex);
      for (const auto& weak : live)
        if (auto c = weak.lock()) connections.push_back(std::move(c));
    }
    for (const auto& c : connections) {
      auto end = [c, reset] {
        boost::system::error_code ignored;
        // Zero linger makes the close send a reset instead of an orderly end.
        if (reset) c->Socket().set_option(tcp::socket::linger(true, 0), ignored);
        c->Stream().Close();
      };
      // With a thread per connection, on that connection's thread.
      if (options.ThreadPerConnection) {
        // The posted copy holds its own reference, which keeps the connection alive until it has
        // run.
        asio::post(c->Executor(), end);
      } else {
        end();
      }
    }
  }

  // Const, so the io thread and the connection threads read it without the lock.
  const LoopbackDataAcceptorOptions options;
  dravin::testing::LoopbackIoThread io;
  // Declared after `io`, so it is built on a living context and destroyed before it.
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<TcpResponderRegistry> responders;
  dravin::StopSource stop;
  std::uint16_t port = 0;
  std::int32_t numbers = 0;  // on the io thread

  // Guards `records`, `live` and `threads`.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<DataConnectionRecord> records;
  // Weak, so the list does not prolong a connection once its responder lets go.
  std::vector<std::weak_ptr<TcpConnection>> live;
  // With a thread per connection, joined when the acceptor goes.
  std::vector<std::unique_ptr<LinkThread>> threads;
};

LoopbackDataAcceptor::LoopbackDataAcceptor(LoopbackDataAcceptorOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  // Started only once Impl is complete. The loop holds a bare pointer, which is why the destructor
  // must join before Impl goes.
  asio::co_spawn(impl_->io.Context(), Impl::AcceptLoop(impl_.get()), asio::detached);
}

LoopbackDataAcceptor::~LoopbackDataAcceptor() {
  impl_->stop.RequestStop();
  asio::post(impl_->io.Context(), [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->EndLive(false);
  });
  // After this join the accept loop can add no more threads, so the swap below takes them all.
  impl_->io.Join();
  std::vector<std::unique_ptr<LinkThread>> threads;
  {
    std::lock_guard lock(impl_->mutex);
    // Moved out and joined without the lock, since a connection thread may still need the mutex to
    // write its record; joining while holding it could deadlock.
    threads.swap(impl_->threads);
  }
  for (const auto& thread : threads) thread->Join();
}

std::uint16_t LoopbackDataAcceptor::Port() const noexcept { return impl_->port; }

const std::shared_ptr<TcpResponderRegistry>& LoopbackDataAcceptor::Responders() const noexcept {
  return impl_->responders;
}

std::vector<DataConnectionRecord> LoopbackDataAcceptor::Records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

// Records are never removed, so `count` is the total since construction, and a total already
// reached returns true at once.
bool LoopbackDataAcceptor::WaitForRecords(std::size_t count, Timeout timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->records.size() >= count; });
}

// Counts connections something still owns, so a closed one counts until its responder releases it.
std::size_t LoopbackDataAcceptor::LiveConnections() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t count = 0;
  for (const auto& weak : impl_->live)
    if (!weak.expired()) ++count;
  return count;
}

// Returns before the closing has happened; the work is only queued on the io thread.
void LoopbackDataAcceptor::CloseAll() {
  asio::post(impl_->io.Context(), [impl = impl_.get()] { impl->EndLive(false); });
}

void LoopbackDataAcceptor::AbortAll() {
  asio::post(impl_->io.Context(), [impl = impl_.get()] { impl->EndLive(true); });
}

namespace {

asio::awaitable<void> Echo(std::shared_ptr<TcpConnection> connection, dravin::StopToken token,
                           std::shared_ptr<EchoResponderStats> stats, int repeat) {
  stats->Connections.fetch_add(1);
  // Stops the echo with the acceptor: closing the stream ends pending I/O.
  dravin::StopCallback onStop(token, [connection] {
    // Posted so that the stream is closed on the connection's own executor, wherever the callback
    // runs.
    asio::post(connection->Executor(), [connection] { connection->Stream().Close(); });
  });
  // Bytes received but not yet echoed; a read may end inside a message or bring several.
  std::vector<std::uint8_t> pending;
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) {
    auto [ec, n] = co_await connection->Stream().async_read_some(asio::buffer(chunk), kUse);
    if (ec) co_return;
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    // Every whole message in what has come so far.
    for (;;) {
      std::uint64_t length = 0;
      std::size_t at = 0;
      bool complete = false;
      // The length prefix holds seven bits a byte, lowest first, with the high bit set on all but
      // the last. AC 02 gives 44 + (2 << 7) = 300 with `at` at 2, so the whole message is 302
      // bytes. Ten bytes are enough for 64 bits.
      for (int shift = 0; at < pending.size() && at < 10; shift += 7) {
        const std::uint8_t byte = pending[at++];
        length |= static_cast<std::uint64_t>(byte & 0x7F) << (shift % 64);
        if ((byte & 0x80) == 0) {
          complete = true;
          break;
        }
      }
      if (!complete) {
        if (at >= 10) co_return;  // no valid prefix: give up on the connection
        // The prefix itself is cut short, so wait for the next read and parse it again from its
        // start.
        break;
      }
      // Subtracting from what is held, rather than adding to `length`, keeps a huge length from
      // overflowing.
      if (pending.size() - at < length) break;
      const std::size_t total = at + static_cast<std::size_t>(length);
      // Each copy includes the prefix. With `repeat` 0 the message is consumed and counted but not
      // answered.
      for (int i = 0; i < repeat; ++i) {
        auto [writeError, written] =
            co_await asio::async_write(connection->Stream(), asio::buffer(pending.data(), total), kUse);
        (void)written;
        if (writeError) co_return;
      }
      // Counted once for all its copies, and only after the last was written.
      stats->Messages.fetch_add(1);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(total));
    }
  }
}

}  // namespace

TcpResponder MakeEchoResponder(std::shared_ptr<EchoResponderStats> stats, int repeat) {
  // A plain lambda that calls the coroutine, not one itself: `stats` and `repeat` are copied into
  // Echo's frame, so a running echo does not depend on this function object staying alive. All its
  // connections add to the same `stats`.
  return [stats = std::move(stats), repeat](std::shared_ptr<TcpConnection> connection,
                                            dravin::StopToken token) -> asio::awaitable<void> {
    return Echo(std::move(connection), std::move(token), stats, repeat);
  };
}

}  // namespace varnel::testing
