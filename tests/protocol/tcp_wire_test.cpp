/*
 * Checks the TCP wire format from single fields up to whole streams: the authenticated hello, the
 * stamp at the start of a message, and messages framed by a variable-length size prefix. The
 * byte-level tests compare against fixed hex. The stream tests run the coroutines to completion on
 * the test's own thread through `RunToEnd`, over a pair of local sockets or a `ScriptedStream`
 * that replays chosen results. A `ReadBuffer` may hold bytes of later messages, so successive
 * reads of one stream have to share it.
 */
#include "varnel/protocol/tcp_wire.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/stop_token.hpp"
#include "dravin/core/varint.hpp"
#include "support/wire_test_util.hpp"

namespace varnel {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Message = std::optional<std::vector<std::uint8_t>>;
using testing::FromHex;
using testing::ReferenceTag;
using testing::SequentialKey;
using testing::ToHex;

// Session -5, block key 0x01020304, nonce a0..af, key bytes 00..1f.
constexpr const char* kHello =
    "4e4d01 fbffffffffffffff 04030201 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
    "493bcaf5f40d0de31aea834850e6b3f5";

// Counts up from 0xA0, so a longer nonce begins with the same 16 bytes as `Nonce(16)`. That lets
// the 20-byte nonce below give the known hello.
std::vector<std::uint8_t> Nonce(std::size_t size) {
  std::vector<std::uint8_t> nonce(size);
  for (std::size_t i = 0; i < size; ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  return nonce;
}

// Checks the bytes twice: against the fixed hex, and against a tag computed by the test helper, so
// a wrong constant and a wrong tag range are both noticed.
TEST(TcpWireHelloTest, WritesTheKnownHello) {
  const auto keyBytes = SequentialKey();
  const DataPlaneKey key(keyBytes);
  std::vector<std::uint8_t> buffer(50, 0xEE);
  // A longer nonce contributes its first 16 bytes; bytes past 47 stay as they were.
  TcpWire::WriteHello(buffer, -5, 0x01020304, Nonce(20), key);
  // Passing the constant through `FromHex` and `ToHex` drops its spaces, and a mismatch is then
  // printed as readable hex.
  EXPECT_EQ(ToHex(std::span(buffer).first(47)), ToHex(FromHex(kHello)));
  EXPECT_EQ(buffer[47], 0xEE);
  // The tag covers everything before it: 3 head bytes, 8 for the session, 4 for the block key and
  // 16 for the nonce make 31. Its own 16 bytes complete the 47.
  const auto tag = ReferenceTag(keyBytes, std::span(buffer).first(31));
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), buffer.begin() + 31));
}

// Tests one byte below each limit, 46 for the buffer and 15 for the nonce, and then both exact
// sizes to show that the limits themselves are accepted.
TEST(TcpWireHelloTest, RefusesShortDestinationOrNonce) {
  const DataPlaneKey key(SequentialKey());
  std::vector<std::uint8_t> shortBuffer(46);
  std::vector<std::uint8_t> buffer(47);
  EXPECT_THROW(TcpWire::WriteHello(shortBuffer, 1, 2, Nonce(16), key), dravin::ArgumentException);
  EXPECT_THROW(TcpWire::WriteHello(buffer, 1, 2, Nonce(15), key), dravin::ArgumentException);
  EXPECT_NO_THROW(TcpWire::WriteHello(buffer, 1, 2, Nonce(16), key));
}

// Parsing and verifying are separate steps. `TryReadHello` does not check the tag, so its fields
// mean nothing about the sender until `VerifyHello` has accepted the same bytes with the key.
TEST(TcpWireHelloTest, ReadsAndVerifiesTheKnownHello) {
  const DataPlaneKey key(SequentialKey());
  const auto hello = FromHex(kHello);
  TcpHello parsed;
  ASSERT_TRUE(TcpWire::TryReadHello(hello, parsed));
  EXPECT_EQ(parsed.SessionId, -5);
  EXPECT_EQ(parsed.BlockKey, 0x01020304);
  EXPECT_EQ(ToHex(parsed.Nonce), ToHex(Nonce(16)));
  EXPECT_TRUE(TcpWire::VerifyHello(hello, key));
  EXPECT_FALSE(TcpWire::VerifyHello(hello, DataPlaneKey(SequentialKey(1))));

  // Any changed byte fails the tag; a changed head also fails the parse.
  for (std::size_t i = 0; i < hello.size(); ++i) {
    auto changed = hello;
    changed[i] ^= 0x01;
    EXPECT_FALSE(TcpWire::VerifyHello(changed, key)) << "byte " << i;
    TcpHello out;
    // Only the first 3 bytes are fixed, so a flipped bit there stops the parse. From byte 3 on,
    // any value is a possible field or tag, and the parse still succeeds.
    EXPECT_EQ(TcpWire::TryReadHello(changed, out), i >= 3) << "byte " << i;
  }
  TcpHello untouched;
  EXPECT_FALSE(TcpWire::TryReadHello(std::span(hello).first(46), untouched));
  EXPECT_FALSE(TcpWire::VerifyHello(std::span(hello).first(46), key));
  EXPECT_EQ(untouched.SessionId, 0);
}

TEST(TcpWireStampTest, WritesAndReadsTheStamp) {
  std::vector<std::uint8_t> message(20, 0xEE);
  TcpWire::WriteStamp(message, -2, INT64_MIN + 1);
  // -2 is fe ff ff ff in little-endian order, and the time follows in the same order. The last 8
  // bytes were 0xEE and are now zero: unlike the hello, the stamp clears the rest of the message,
  // so it must be written before any other content.
  EXPECT_EQ(ToHex(message), "feffffff" "0100000000000080" "0000000000000000");
  std::int32_t seq = 0;
  std::int64_t time = 0;
  ASSERT_TRUE(TcpWire::TryReadStamp(message, seq, time));
  EXPECT_EQ(seq, -2);
  EXPECT_EQ(time, INT64_MIN + 1);

  // Starting from 5 shows that a failed read sets both outputs to 0 and does not leave old values
  // in them.
  seq = 5;
  time = 5;
  EXPECT_FALSE(TcpWire::TryReadStamp(std::span(message).first(11), seq, time));
  EXPECT_EQ(seq, 0);
  EXPECT_EQ(time, 0);

  std::vector<std::uint8_t> tooShort(11, 0xEE);
  EXPECT_THROW(TcpWire::WriteStamp(tooShort, 1, 1), dravin::ArgumentException);
  std::vector<std::uint8_t> exact(12);
  TcpWire::WriteStamp(exact, 0x01020304, 0x0102030405060708);
  EXPECT_EQ(ToHex(exact), "04030201" "0807060504030201");
}

TEST(TcpWirePrefixTest, DecodesLengthPrefixes) {
  using Status = TcpWire::LengthPrefix::Status;
  struct Case {
    const char* bytes;
    Status status;
    std::uint64_t length;
  };
  // Each byte gives 7 bits, lowest first, and its high bit means that more follow: ac 02 is 44 + 2
  // * 128 = 300. The tenth byte is the last one allowed, so a high bit there is invalid, while an
  // overlong zero is accepted. The decoder has no message limit; 0x100001 completes here and is
  // refused by the message reader.
  const Case cases[] = {
      {"00", Status::Complete, 0},
      {"7f", Status::Complete, 127},
      {"8001", Status::Complete, 128},
      {"ac02", Status::Complete, 300},
      {"808040", Status::Complete, 0x100000},
      {"818040", Status::Complete, 0x100001},
      {"80", Status::NeedMore, 0},
      {"ffffffffffffffffff01", Status::Complete, UINT64_MAX},
      {"80808080808080808000", Status::Complete, 0},
      {"80808080808080808080", Status::Invalid, 0},
  };
  for (const auto& c : cases) {
    TcpWire::LengthPrefix prefix;
    Status status = Status::NeedMore;
    // Only the status after the last byte is kept, so each case ends at the byte whose result
    // matters.
    for (std::uint8_t b : FromHex(c.bytes)) status = prefix.Push(b);
    EXPECT_EQ(status, c.status) << c.bytes;
    if (c.status == Status::Complete) {
      EXPECT_EQ(prefix.Length(), c.length) << c.bytes;
    }
  }
}

// Runs the context until it has no work left, which also drives coroutines spawned earlier on it.
// An exception thrown by the coroutine comes out of `future.get()`.
template <class T>
T RunToEnd(asio::io_context& io, asio::awaitable<T> work) {
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  // A context that has run out of work counts as stopped, and `run` would return at once without
  // this. It allows many calls on one context.
  io.restart();
  io.run();
  return future.get();
}

// One message through `buffer`, or none.
template <class Stream>
Message ReadOne(asio::io_context& io, Stream& stream, TcpWire::ReadBuffer& buffer,
                dravin::StopToken token = dravin::StopToken()) {
  std::vector<std::uint8_t> payload;
  // False becomes nullopt, which is distinct from a message of length zero: that one comes back as
  // an empty vector.
  if (!RunToEnd(io, TcpWire::ReadMessageAsync(stream, buffer, payload, token))) return std::nullopt;
  return payload;
}

// A connected pair of local stream sockets: real Asio streams without a network.
class TcpWireStreamTest : public ::testing::Test {
 protected:
  TcpWireStreamTest() { asio::local::connect_pair(writer_, reader_); }

  // Blocks the only thread, so nothing reads meanwhile and the bytes have to fit in the socket's
  // buffers.
  void Send(const std::vector<std::uint8_t>& bytes) { asio::write(writer_, asio::buffer(bytes)); }

  // Every message until the reader gives none.
  std::vector<std::vector<std::uint8_t>> ReadAll() {
    std::vector<std::vector<std::uint8_t>> messages;
    for (;;) {
      // Reads through the shared `buffer_`, which keeps bytes already fetched for the next
      // message. The writing side has to be shut down, or the last read would wait for more.
      Message m = ReadOne(io_, reader_, buffer_);
      if (!m) return messages;
      messages.push_back(std::move(*m));
    }
  }

  // Declared before the sockets because they are built from it, and so that it is destroyed after
  // them.
  asio::io_context io_;
  TcpWire::ReadBuffer buffer_;
  Socket writer_{io_};
  Socket reader_{io_};
};

TEST(TcpWireReadTest, ReadsMessagesUntilTheStreamEnds) {
  struct Case {
    const char* name;
    const char* bytes;
    std::vector<std::string> messages;  // hex of each message read before none
  };
  // A clean end, a cut prefix, a cut payload and an invalid prefix all look the same to the
  // caller: no message. In the case "01aa 05 6869" the first message is aa, then 5 bytes are
  // promised and only 2 come, so those are dropped.
  const std::vector<Case> cases = {
      {"empty stream", "", {}},
      {"one message", "03 616263", {"616263"}},
      {"length zero, then another", "00 01ff", {"", "ff"}},
      {"payload cut short", "05 6869", {}},
      {"message then a cut payload", "01aa 05 6869", {"aa"}},
      {"prefix cut short", "0102 80", {"02"}},
      {"ten bytes with the high bit", "80808080808080808080 00", {}},
      {"ten-byte prefix of zero", "80808080808080808000 01ee", {"", "ee"}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Socket writer(io), reader(io);
    asio::local::connect_pair(writer, reader);
    asio::write(writer, asio::buffer(FromHex(c.bytes)));
    // Gives the reader an end of stream once it has taken the bytes already written; the cut cases
    // depend on it.
    writer.shutdown(Socket::shutdown_send);
    std::vector<std::string> got;
    TcpWire::ReadBuffer buffer;
    for (;;) {
      Message m = ReadOne(io, reader, buffer);
      if (!m) break;
      got.push_back(ToHex(*m));
    }
    EXPECT_EQ(got, c.messages) << c.name;
  }
}

TEST_F(TcpWireStreamTest, AcceptsOneMebibyteAndRefusesOneByteMore) {
  {
    // 1 048 577: refused without consuming the bytes after the prefix.
    asio::io_context io;
    Socket writer(io), reader(io);
    asio::local::connect_pair(writer, reader);
    // The prefix 81 80 40 is 1 + 64 * 16384 = 1 048 577. The three bytes after it must still be in
    // the buffer when the read gives up.
    asio::write(writer, asio::buffer(FromHex("818040 78797a")));
    TcpWire::ReadBuffer buffer;
    EXPECT_FALSE(ReadOne(io, reader, buffer).has_value());
    EXPECT_EQ(buffer.Buffered(), 3u);
  }

  // 1 048 576: accepted whole; the writer runs beside the reader because the
  // socket buffers hold far less than a mebibyte.
  std::vector<std::uint8_t> payload(TcpWire::MaxMessageLength);
  // The pattern changes from byte to byte, so lost or shifted data shows in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
  // Only queued here; it starts to run when `ReadOne` runs the context, which then serves both
  // coroutines until they are done.
  asio::co_spawn(io_, TcpWire::WriteMessageAsync(writer_, payload, dravin::StopToken()), asio::detached);
  Message m = ReadOne(io_, reader_, buffer_);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, payload);
}

TEST_F(TcpWireStreamTest, WrittenMessagesReadBack) {
  std::vector<std::vector<std::uint8_t>> payloads;
  // 127 and 128 lie on either side of the step from a one-byte to a two-byte prefix, and 20000
  // needs three bytes because it is above 16383.
  for (std::size_t size : {0, 1, 12, 127, 128, 300, 20000}) {
    std::vector<std::uint8_t> p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i ^ size);
    payloads.push_back(std::move(p));
  }
  // The lambda itself is handed over, not the coroutine it returns, so that `co_spawn` keeps its
  // captures alive while it is suspended.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // Waits for each write before starting the next, since overlapping writes could mix their
        // bytes on the stream.
        for (const auto& p : payloads) co_await TcpWire::WriteMessageAsync(writer_, p, dravin::StopToken());
        writer_.shutdown(Socket::shutdown_send);
      },
      asio::detached);
  // The first read keeps the context running until the writer has finished as well, so whatever
  // that read does not take has to fit in the socket's buffers.
  EXPECT_EQ(ReadAll(), payloads);
}

TEST_F(TcpWireStreamTest, ManyMessagesInOneReadAndTheBufferIsReused) {
  // Small messages written at once arrive in one read; each still comes out
  // whole and in order, and a payload larger than the read buffer too.
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 50; ++i) {
    bytes.push_back(12);
    for (int j = 0; j < 12; ++j) bytes.push_back(static_cast<std::uint8_t>(i));
  }
  // More than three full buffers and not a multiple of the capacity, so the payload has to be
  // gathered over several reads.
  std::vector<std::uint8_t> large(3 * TcpWire::ReadBuffer::DefaultCapacity + 5, 0x5A);
  dravin::Varint::WriteTo(bytes, large.size());
  bytes.insert(bytes.end(), large.begin(), large.end());
  // A small message after the large one shows that the reader stopped at exactly the right byte.
  bytes.insert(bytes.end(), {0x01, 0x77});
  Send(bytes);
  writer_.shutdown(Socket::shutdown_send);

  std::vector<std::uint8_t> payload;
  // Room for the 12-byte messages in advance, so the reader has no need to reallocate and the
  // address taken next should stay the same.
  payload.reserve(64);
  const std::uint8_t* storage = payload.data();
  for (int i = 0; i < 50; ++i) {
    // Calls the reader directly because `ReadOne` makes a new payload each time, which would hide
    // whether the storage is reused.
    ASSERT_TRUE(RunToEnd(io_, TcpWire::ReadMessageAsync(reader_, buffer_, payload, dravin::StopToken())));
    ASSERT_EQ(payload, std::vector<std::uint8_t>(12, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(payload.data(), storage) << "the caller's payload buffer was not reused";
  }
  ASSERT_TRUE(RunToEnd(io_, TcpWire::ReadMessageAsync(reader_, buffer_, payload, dravin::StopToken())));
  EXPECT_EQ(payload, large);
  ASSERT_TRUE(RunToEnd(io_, TcpWire::ReadMessageAsync(reader_, buffer_, payload, dravin::StopToken())));
  EXPECT_EQ(ToHex(payload), "77");
  EXPECT_FALSE(RunToEnd(io_, TcpWire::ReadMessageAsync(reader_, buffer_, payload, dravin::StopToken())));
}

TEST_F(TcpWireStreamTest, AStopEndsAPendingReadOrWrite) {
  dravin::StopSource stop;
  std::vector<std::uint8_t> payload;
  // Spawned by hand because `RunToEnd` would wait in `run` for a read that cannot finish before
  // the stop is requested.
  auto future = asio::co_spawn(io_, TcpWire::ReadMessageAsync(reader_, buffer_, payload, stop.Token()),
                               asio::use_future);
  io_.poll();  // the read is now pending on a stream with nothing to read
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The stop is requested between two turns of the context; the pending read ends when `run`
  // continues, and its exception is stored in the future.
  stop.RequestStop();
  io_.run();
  EXPECT_THROW(future.get(), dravin::OperationCanceledException);

  // A stopped token refuses to start a write at all.
  io_.restart();
  const std::vector<std::uint8_t> message(4, 1);
  EXPECT_THROW(RunToEnd(io_, TcpWire::WriteMessageAsync(writer_, message, stop.Token())),
               dravin::OperationCanceledException);
}

// A stream that plays back a script of read results, to reach the endings a
// local socket cannot produce.
class ScriptedStream {
 public:
  using executor_type = asio::any_io_executor;
  // The bytes are delivered first, over several reads if the buffer is small, and then the error
  // if one is set. When the script is used up, reads report end of file.
  struct Step {
    std::vector<std::uint8_t> bytes;
    boost::system::error_code error;
  };

  ScriptedStream(executor_type executor, std::deque<Step> script)
      : executor_(std::move(executor)), script_(std::move(script)) {}

  executor_type get_executor() { return executor_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // Adapts the completion token, so the same function works when awaited in a coroutine and with
    // a plain handler.
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          std::size_t n = 0;
          boost::system::error_code error = asio::error::eof;
          if (!script_.empty()) {
            Step& step = script_.front();
            n = asio::buffer_copy(buffers, asio::buffer(step.bytes));
            step.bytes.erase(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            // The error is held back while there are bytes to give, so a read reports either data
            // or a failure, not both.
            error = n == 0 ? step.error : boost::system::error_code{};
            // A step with an error stays in the script after its last byte, so that the next read
            // finds no bytes, reports the error and removes the step.
            if (step.bytes.empty() && (n == 0 || !step.error)) script_.pop_front();
          }
          // Posted and not called directly, because Asio's rules forbid running the handler inside
          // the function that starts the operation.
          asio::post(executor_, [handler = std::move(handler), error, n]() mutable { std::move(handler)(error, n); });
        },
        token);
  }

 private:
  executor_type executor_;
  std::deque<Step> script_;
};

TEST(TcpWireScriptedTest, TlsTruncationEndsAndOtherFailuresPassThrough) {
  asio::io_context io;
  {
    // A TLS peer that closes without close_notify ends the connection like EOF.
    ScriptedStream stream(io.get_executor(), {{FromHex("0261"), {}}, {{}, asio::ssl::error::stream_truncated}});
    TcpWire::ReadBuffer buffer;
    // The prefix promises 2 bytes and only one arrives before the truncation, so the partial
    // message is dropped and no exception is thrown.
    EXPECT_FALSE(ReadOne(io, stream, buffer).has_value());
  }
  {
    // The reset comes after a prefix that promises one byte. Unlike an end of stream, it has to
    // reach the caller as an exception.
    ScriptedStream stream(io.get_executor(), {{FromHex("01"), {}}, {{}, asio::error::connection_reset}});
    TcpWire::ReadBuffer buffer;
    try {
      ReadOne(io, stream, buffer);
      // Without this line a reader that returned normally would let the test pass.
      ADD_FAILURE() << "a reset was swallowed";
    } catch (const dravin::SocketException& e) {
      EXPECT_EQ(e.Error(), dravin::SocketError::Reset);
      // The exception carries the original Asio code next to the project's own error kind, and
      // both are pinned.
      EXPECT_EQ(e.Code(), asio::error::connection_reset);
    }
  }
  {
    // Bytes that arrive one at a time still make one message.
    ScriptedStream stream(io.get_executor(), {{FromHex("02"), {}}, {FromHex("aa"), {}}, {FromHex("bb"), {}}});
    TcpWire::ReadBuffer buffer;
    // The prefix and each payload byte take a read of their own, so the reader has to carry its
    // progress across three reads.
    Message m = ReadOne(io, stream, buffer);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(ToHex(*m), "aabb");
  }
}

}  // namespace
}  // namespace varnel
