// The data plane's TCP side: the 47-byte hello a listener reads first on
// every data connection (head and tag), and the length-prefixed messages
// that follow on it, read through the stream's read-ahead buffer exactly as
// the blocks read them, each message's stamp included. The first byte
// picks hello (sealed or as it stands) or messages, and the read-ahead
// buffer's size; the stream hands out the rest in pieces of varying size.

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "dravin/core/stop_token.hpp"
#include "fuzz_input.hpp"
#include "varnel/protocol/data_plane_key.hpp"
#include "varnel/protocol/tcp_wire.hpp"

using namespace varnel::fuzz;

namespace {

constexpr std::array<std::uint8_t, 32> kSessionKey{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                                   2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

// A read stream over the input: each read takes at most `step` bytes, then
// the end of the stream.
class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  MemoryStream(executor_type executor, std::span<const std::uint8_t> bytes, std::size_t step)
      : executor_(std::move(executor)), bytes_(bytes), step_(step) {}

  executor_type get_executor() const { return executor_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& target) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (bytes_.empty()) {
            ec = boost::asio::error::eof;
          } else {
            const std::size_t wanted = std::min(step_, bytes_.size());
            n = boost::asio::buffer_copy(target, boost::asio::buffer(bytes_.data(), wanted));
            bytes_ = bytes_.subspan(n);
          }
          boost::asio::post(executor_, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
        },
        token, buffers);
  }

 private:
  executor_type executor_;
  std::span<const std::uint8_t> bytes_;
  std::size_t step_;
};

boost::asio::awaitable<void> ReadMessages(MemoryStream& stream, std::size_t capacity) {
  varnel::TcpWire::ReadBuffer buffer(capacity);
  std::vector<std::uint8_t> payload;
  while (co_await varnel::TcpWire::ReadMessageAsync(stream, buffer, payload, dravin::StopToken::None())) {
    Require(payload.size() <= varnel::TcpWire::MaxMessageLength);
    std::int32_t seq = 0;
    std::int64_t timeUs = 0;
    (void)varnel::TcpWire::TryReadStamp(payload, seq, timeUs);
  }
}

const varnel::DataPlaneKey& SessionKey() {
  static const varnel::DataPlaneKey key(kSessionKey);
  return key;
}

void ReadHello(std::span<const std::uint8_t> bytes) {
  varnel::TcpHello parsed;
  if (varnel::TcpWire::TryReadHello(bytes, parsed)) Require(bytes.size() >= varnel::TcpWire::HelloSize);
  (void)varnel::TcpWire::VerifyHello(bytes, SessionKey());
}

// A hello made from the input's fields must read back to them and verify.
void MadeHello(FuzzInput& input) {
  std::int64_t sessionId = 0;
  std::int32_t blockKey = 0;
  const auto idBytes = input.Take(sizeof sessionId);
  std::memcpy(&sessionId, idBytes.data(), idBytes.size());
  const auto keyBytes = input.Take(sizeof blockKey);
  std::memcpy(&blockKey, keyBytes.data(), keyBytes.size());
  std::array<std::uint8_t, varnel::TcpWire::NonceSize> nonce{};
  const auto nonceBytes = input.Take(nonce.size());
  std::copy(nonceBytes.begin(), nonceBytes.end(), nonce.begin());
  std::array<std::uint8_t, varnel::TcpWire::HelloSize> hello{};
  varnel::TcpWire::WriteHello(hello, sessionId, blockKey, nonce, SessionKey());
  varnel::TcpHello parsed;
  Require(varnel::TcpWire::TryReadHello(hello, parsed));
  Require(parsed.SessionId == sessionId && parsed.BlockKey == blockKey && parsed.Nonce == nonce);
  Require(varnel::TcpWire::VerifyHello(hello, SessionKey()));
  // One flipped bit anywhere breaks the tag.
  const std::size_t at = input.Byte() % hello.size();
  hello[at] ^= static_cast<std::uint8_t>(1u << (input.Byte() % 8));
  Require(!varnel::TcpWire::VerifyHello(hello, SessionKey()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context context;
  FuzzInput input(data, size);
  const std::uint8_t mode = input.Byte();
  if (mode % 3 == 0) {
    ReadHello(input.Rest());
    return 0;
  }
  if (mode % 3 == 1) {
    MadeHello(input);
    return 0;
  }
  const std::size_t capacity = 1 + input.Byte();
  const std::size_t step = 1 + input.U16() % 8192;
  MemoryStream stream(context.get_executor(), input.Rest(), step);
  boost::asio::co_spawn(context, ReadMessages(stream, capacity), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  context.run();
  context.restart();
  return 0;
}
