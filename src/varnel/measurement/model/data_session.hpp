#pragma once
// The data-plane session of one peer connection: the id carried in every
// datagram and TCP hello, and the key of their tags. Made once per peer
// session (from the credentials of the peer handshake) and shared, by
// shared_ptr, by the multiplexer, the blocks and the session provider.
//
// The key is held only as a prepared DataPlaneKey, never as raw bytes, and
// has no text form: ToString and operator<< show the id alone. Wipe() at
// session end releases the key material at once, even while an abandoned
// block still holds the session; tags under a wiped key then fail with
// InvalidOperationException, which ends such a block's run. Without Wipe the
// key goes with the last holder.
//
// On the listener side the peer's UDP end point is learned after creation
// (from its authenticated datagrams), so that one member is mutable and
// guarded; the probe never sets it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "varnel/protocol/data_plane_key.hpp"

namespace varnel {

class DataSession {
 public:
  // `key` must be 32 bytes (ArgumentException otherwise); it is not kept.
  DataSession(std::span<const std::uint8_t> key, std::uint64_t id);
  DataSession(DataPlaneKey key, std::uint64_t id);
  DataSession(const DataSession&) = delete;
  DataSession& operator=(const DataSession&) = delete;

  // Tags and verifies under the session key; any thread.
  const DataPlaneKey& Key() const noexcept { return key_; }
  std::uint64_t Id() const noexcept { return id_; }

  // The peer's UDP end point once the listener side has learned it.
  std::optional<boost::asio::ip::udp::endpoint> PeerEndPoint() const;
  void SetPeerEndPoint(const boost::asio::ip::udp::endpoint& endPoint);

  // Releases the key material now (see above). Repeating it does nothing.
  void Wipe() noexcept;

  // "DataSession { Id = 7, PeerEndPoint = 127.0.0.1:9 }"; never the key.
  std::string ToString() const;

 private:
  DataPlaneKey key_;
  const std::uint64_t id_;
  mutable std::mutex mutex_;
  std::optional<boost::asio::ip::udp::endpoint> peer_;
};

inline std::ostream& operator<<(std::ostream& out, const DataSession& s) { return out << s.ToString(); }

// Finds the data session of a datagram or hello by its session id.
class IDataSessions {
 public:
  virtual ~IDataSessions() = default;
  // The session with this id, or null. Called on the receive path of every
  // datagram: keep it cheap and non-blocking.
  virtual std::shared_ptr<DataSession> Find(std::uint64_t id) const = 0;
};

// The one data session of a probe's peer connection.
class SingleSession final : public IDataSessions {
 public:
  explicit SingleSession(std::shared_ptr<DataSession> session) : session_(std::move(session)) {}

  const std::shared_ptr<DataSession>& Session() const noexcept { return session_; }
  // The session when `id` is its id, else null.
  std::shared_ptr<DataSession> Find(std::uint64_t id) const override;

 private:
  std::shared_ptr<DataSession> session_;
};

}  // namespace varnel
