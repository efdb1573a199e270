/*
 * Keeps a session's key and id, fixed at construction, beside a peer end point that may be set
 * later under mutex_.
 */
#include "varnel/measurement/model/data_session.hpp"

#include <sstream>

#include "varnel/protocol/record_text.hpp"

namespace varnel {

DataSession::DataSession(std::span<const std::uint8_t> key, std::uint64_t id) : key_(key), id_(id) {}

DataSession::DataSession(DataPlaneKey key, std::uint64_t id) : key_(std::move(key)), id_(id) {}

std::optional<boost::asio::ip::udp::endpoint> DataSession::PeerEndPoint() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers hold no reference to peer_ once the lock is gone.
  return peer_;
}

void DataSession::SetPeerEndPoint(const boost::asio::ip::udp::endpoint& endPoint) {
  std::lock_guard lock(mutex_);
  peer_ = endPoint;
}

void DataSession::Wipe() noexcept { key_.Release(); }

std::string DataSession::ToString() const {
  std::string peer;
  // PeerEndPoint takes the lock itself; holding mutex_ here would deadlock. With no end point,
  // `peer` stays empty.
  if (const auto endPoint = PeerEndPoint()) {
    std::ostringstream text;
    text << *endPoint;
    peer = text.str();
  }
  return RecordText("DataSession").Add("Id", std::to_string(id_)).Add("PeerEndPoint", peer).Finish();
}

std::shared_ptr<DataSession> SingleSession::Find(std::uint64_t id) const {
  if (session_ && session_->Id() == id) return session_;
  return nullptr;
}

}  // namespace varnel
