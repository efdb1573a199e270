// The server link's WebSocket reader: the transport that puts a message
// together from the parts the socket reads, enforces the link's own size
// limit (closing with "frame too large") and hands text messages on to the
// RPC session. The socket is played by the input, as a list of parts:
//
//   flags (bit 0 ends the message, bit 1 marks it text, bit 2 is the
//   peer's close), a 16-bit length, that many bytes
//
// The first byte sets the size limit. Beast's own frame parser sits below
// the socket; its bytes arrive here as parts.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dravin/link/client_web_socket.hpp"
#include "dravin/link/ws_transport.hpp"
#include "dravin/rpc/rpc_session.hpp"
#include "dravin/rpc/rpc_session_options.hpp"
#include "fuzz_input.hpp"
#include "support/manual_time_provider.hpp"

using namespace varnel::fuzz;
using boost::asio::awaitable;

namespace {

class ScriptedWebSocket final : public dravin::ClientWebSocket {
 public:
  ScriptedWebSocket(boost::asio::any_io_executor executor, FuzzInput& input, bool& closedByUs)
      : executor_(std::move(executor)), input_(input), closedByUs_(closedByUs) {}

  boost::asio::any_io_executor Executor() const override { return executor_; }

  awaitable<ReadPart> ReadSomeAsync(std::span<std::uint8_t> buffer, dravin::StopToken) override {
    ReadPart part;
    if (pending_.empty()) {
      if (input_.Empty()) {
        part.Closed = true;
        co_return part;
      }
      flags_ = input_.Byte();
      if ((flags_ & 4) != 0) {
        part.Closed = true;
        co_return part;
      }
      const auto bytes = input_.Sized();
      pending_.assign(bytes.begin(), bytes.end());
      offset_ = 0;
    }
    // Beast hands out at most what the buffer holds and keeps the rest of
    // the frame for the next read.
    const std::size_t n = std::min(buffer.size(), pending_.size() - offset_);
    if (n > 0) std::memcpy(buffer.data(), pending_.data() + offset_, n);
    offset_ += n;
    part.Bytes = n;
    part.Text = (flags_ & 2) != 0;
    if (offset_ == pending_.size()) {
      part.MessageDone = (flags_ & 1) != 0;
      pending_.clear();
    }
    co_return part;
  }

  awaitable<void> WriteAsync(dravin::RpcFrame, dravin::StopToken) override { co_return; }
  awaitable<void> PingAsync(dravin::StopToken) override { co_return; }
  awaitable<void> CloseAsync(std::uint16_t, std::string, dravin::StopToken) override {
    closedByUs_ = true;
    co_return;
  }
  awaitable<void> AbortAsync(std::string) override { co_return; }
  std::uint64_t PongsReceived() const noexcept override { return 0; }

 private:
  boost::asio::any_io_executor executor_;
  FuzzInput& input_;
  bool& closedByUs_;
  std::vector<std::uint8_t> pending_;
  std::size_t offset_ = 0;
  std::uint8_t flags_ = 0;
};

awaitable<void> ReadAll(std::shared_ptr<dravin::WsTransport> transport, std::int32_t limit) {
  for (;;) {
    std::optional<dravin::RpcFrame> frame = co_await transport->ReceiveAsync(dravin::StopToken::None());
    if (!frame) break;
    Require(frame->Data().size() <= static_cast<std::size_t>(limit));
    (void)dravin::ClassifyFrame(*frame, static_cast<std::size_t>(dravin::RpcSessionOptions{}.ParseMemoryBytes));
  }
  co_await transport->DisposeAsync();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context context;
  static dravin::testing::ManualTimeProvider time;
  FuzzInput input(data, size);
  const std::int32_t limit = 64 * (1 + input.Byte());
  bool closedByUs = false;
  auto transport = std::make_shared<dravin::WsTransport>(
      std::make_unique<ScriptedWebSocket>(context.get_executor(), input, closedByUs), limit, time);
  boost::asio::co_spawn(context, ReadAll(transport, limit), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  context.run();
  context.restart();
  return 0;
}
