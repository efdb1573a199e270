#pragma once
// The listener side's view of TCP data connections. The agent's accepting
// side checks a connection's knock, TLS and hello, then hands it, as a
// TcpConnection, to the TcpResponder registered under the block key that
// the hello names. Listener blocks register their responder when their run
// starts and remove it when the run ends, whatever the cause (Registration
// does it at scope exit). The probe runs no listener blocks and has no
// registry.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dravin/core/stop_token.hpp"
#include "varnel/measurement/model/data_session.hpp"
#include "varnel/measurement/model/keyed_slots.hpp"
#include "varnel/measurement/tcp/tcp_data_stream.hpp"

namespace varnel {

// One accepted data connection whose knock, TLS and hello have passed.
// Its stream is used on Executor() only; one reader and one writer at once.
class TcpConnection {
 public:
  // `number` is the accepting side's own number of the connection; with the
  // connection's address it identifies the connection to admission.
  TcpConnection(std::unique_ptr<TcpDataStream> stream, std::int32_t number, std::shared_ptr<DataSession> session,
                std::uint32_t blockKey)
      : stream_(std::move(stream)), number_(number), session_(std::move(session)), blockKey_(blockKey) {}
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection() { stream_->Close(); }

  TcpDataStream& Stream() noexcept { return *stream_; }
  TcpDataStream::TcpSocket& Socket() noexcept { return stream_->Socket(); }
  boost::asio::any_io_executor Executor() noexcept { return stream_->get_executor(); }
  std::int32_t Number() const noexcept { return number_; }
  // The data session and block key that the connection's hello named.
  const std::shared_ptr<DataSession>& Session() const noexcept { return session_; }
  std::uint32_t BlockKey() const noexcept { return blockKey_; }

 private:
  std::unique_ptr<TcpDataStream> stream_;
  std::int32_t number_;
  std::shared_ptr<DataSession> session_;
  std::uint32_t blockKey_;
};

// Serves one accepted connection; the task ends when the block is done with
// it (or `token` stops). Called on the connection's executor.
using TcpResponder =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<TcpConnection> connection, dravin::StopToken token)>;

class TcpResponderRegistry : public std::enable_shared_from_this<TcpResponderRegistry> {
 public:
  // Removes its key's responder when it goes (or on Release), unless
  // another responder has replaced it meanwhile.
  using Registration = KeyedRegistration<TcpResponderRegistry>;

  static std::shared_ptr<TcpResponderRegistry> Create() {
    return std::shared_ptr<TcpResponderRegistry>(new TcpResponderRegistry());
  }

  // Sets the responder of `key`, replacing one already there.
  void Register(std::uint32_t key, TcpResponder responder);
  // Removes the responder of `key`, if any.
  void Unregister(std::uint32_t key) { slots_.Remove(key); }
  // Register, undone when the returned registration goes.
  [[nodiscard]] Registration RegisterScoped(std::uint32_t key, TcpResponder responder);

  // The responder of `key`, or an empty one.
  TcpResponder Find(std::uint32_t key) const { return slots_.Find(key); }
  std::size_t Count() const { return slots_.Size(); }

 private:
  friend Registration;
  TcpResponderRegistry() = default;
  void RemoveIf(std::uint32_t key, std::uint64_t id) noexcept { slots_.RemoveIf(key, id); }

  KeyedSlots<TcpResponder> slots_;
};

}  // namespace varnel
