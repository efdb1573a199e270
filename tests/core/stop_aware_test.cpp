/*
 * Runs reads on a real loopback TCP connection with a completion token tied to a stop token, and
 * checks whether they end with data, a stream error or OperationCanceledException. A test builds a
 * LoopbackPair, spawns the read on the client's strand, then acts from the test thread through the
 * stop source or the server socket. WaitFor comes before Get, so a read that hangs fails the test
 * after 10 s.
 */
#include "dravin/core/stop_aware.hpp"

#include <gtest/gtest.h>

#include <array>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"

namespace dravin {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// A connected loopback pair whose client end lives on a strand of the pool.
struct LoopbackPair {
  // Declared first and so destroyed last: the strand and both sockets run on this pool's executor.
  WorkerPool Pool{3};
  asio::strand<asio::any_io_executor> Strand = asio::make_strand(Pool.Executor());
  tcp::socket Client{Strand};
  tcp::socket Server{Pool.Executor()};

  LoopbackPair() {
    // Port 0 lets the system pick a free port. Connecting before accepting works on one thread
    // because the listening socket queues the connection.
    tcp::acceptor acceptor(Pool.Executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Client.connect(acceptor.local_endpoint());
    acceptor.accept(Server);
  }

  // Reads on the client's strand until something arrives.
  TaskHandle<std::size_t> Read(StopToken token) {
    return Spawn(Strand, [this, token]() -> asio::awaitable<std::size_t> {
      // The buffer lives in the coroutine frame, so it stays valid while the read is suspended.
      std::array<char, 64> buffer{};
      co_return co_await Client.async_read_some(asio::buffer(buffer), StopAware(token));
    });
  }
};

TEST(StopAwareTest, StopAbortsAPendingSocketRead) {
  LoopbackPair pair;
  StopSource stop;
  auto read = pair.Read(stop.Token());
  EXPECT_FALSE(read.IsDone());
  stop.RequestStop();
  ASSERT_TRUE(read.WaitFor(10s));
  EXPECT_THROW(read.Get(), OperationCanceledException);

  // The socket stays usable after the abort.
  auto next = pair.Read(StopToken());
  asio::write(pair.Server, asio::buffer("hi", 2));
  ASSERT_TRUE(next.WaitFor(10s));
  EXPECT_EQ(next.Get(), 2u);
}

// A stop racing with the start of the read is never lost.
TEST(StopAwareTest, StopRightAtTheStartIsNeverLost) {
  LoopbackPair pair;
  // The rounds vary how far the pool thread has got when the stop arrives. They share one socket,
  // so each round also relies on the previous abort leaving it usable.
  for (int i = 0; i < 200; ++i) {
    StopSource stop;
    auto read = pair.Read(stop.Token());
    stop.RequestStop();
    ASSERT_TRUE(read.WaitFor(10s)) << "round " << i;
    EXPECT_THROW(read.Get(), OperationCanceledException);
  }
}

TEST(StopAwareTest, ValuesAndErrorsPassThroughInBothForms) {
  LoopbackPair pair;
  StopSource stop;
  asio::write(pair.Server, asio::buffer("abc", 3));
  auto read = pair.Read(stop.Token());
  ASSERT_TRUE(read.WaitFor(10s));
  EXPECT_EQ(read.Get(), 3u);

  // The three bytes are already read, so the client finds only the end of the stream.
  pair.Server.close();
  auto tupleForm = Spawn(pair.Strand, [&]() -> asio::awaitable<boost::system::error_code> {
    std::array<char, 8> buffer{};
    // as_tuple hands the error back as a value, so this form returns eof where the plain form
    // throws it.
    auto [ec, n] = co_await pair.Client.async_read_some(asio::buffer(buffer), asio::as_tuple(StopAware(stop.Token())));
    EXPECT_EQ(n, 0u);
    co_return ec;
  });
  ASSERT_TRUE(tupleForm.WaitFor(10s));
  EXPECT_EQ(tupleForm.Get(), asio::error::eof);


  LoopbackPair closed;
  closed.Server.close();
  auto throwingForm = closed.Read(stop.Token());
  ASSERT_TRUE(throwingForm.WaitFor(10s));
  try {
    throwingForm.Get();
    FAIL() << "end of stream must be thrown";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::eof);
  }
}

TEST(StopAwareTest, AlreadyStoppedTokenDoesNotStartTheOperation) {
  LoopbackPair pair;
  StopSource stop;
  stop.RequestStop();
  // One byte is made ready so that a read started by mistake would consume it and show up in
  // available() below.
  asio::write(pair.Server, asio::buffer("x", 1));
  auto read = pair.Read(stop.Token());
  ASSERT_TRUE(read.WaitFor(10s));
  EXPECT_THROW(read.Get(), OperationCanceledException);
  EXPECT_EQ(pair.Client.available(), 1u) << "nothing was read";
}

}  // namespace
}  // namespace dravin
