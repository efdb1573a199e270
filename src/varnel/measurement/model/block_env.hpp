#pragma once
// What every block of one peer session receives. The connection that owns
// the session fills one BlockEnv when the session starts and shares it, as
// std::shared_ptr<const BlockEnv>, with every block it creates; nothing in
// it changes afterwards, so blocks read it from any task without a lock.
//
// Ownership: a block keeps its BlockEnv alive, and through it everything
// the env points to (multiplexer, sink, counters), so a run abandoned after
// its stop limit still touches only live objects. The session provider must
// hold shared ownership of what it reads for the same reason. The log and
// the clock's time source are process-wide and outlive the worker pool.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "dravin/core/node_log.hpp"
#include "dravin/identity/secret_bytes.hpp"
#include "varnel/measurement/model/data_plane_counters.hpp"
#include "varnel/measurement/model/data_session.hpp"
#include "varnel/measurement/model/mono_clock.hpp"

namespace varnel {

class IAdmission;
class IFragmentSink;
class TcpBulkPacer;
class TcpResponderRegistry;
class UdpMux;

struct BlockEnv {
  // Asked each time a block needs the current data session; null means the
  // peer session has none (blocks then fail with the "no data session"
  // block fault).
  using SessionProvider = std::function<std::shared_ptr<DataSession>()>;

  static constexpr double DefaultMaxMbps = 100.0;
  static constexpr std::int64_t DefaultMaxPps = 20000;

  // Stamps (NowUs), delays and periodic timers (Clock.Time()).
  MonoClock Clock;
  // The node's log; never null.
  dravin::INodeLog* Log = &dravin::NullNodeLog::Instance();
  SessionProvider CurrentSession;
  // The UDP sockets of this peer session.
  std::shared_ptr<UdpMux> Mux;
  // Listener side only: admission of TCP echo messages. The probe has none.
  std::shared_ptr<IAdmission> Admission;
  // Counters that listener blocks bump; distinct from the multiplexer's own.
  std::shared_ptr<DataPlaneCounters> Counters = std::make_shared<DataPlaneCounters>();
  // Listener side only: where listener blocks register their TCP responders.
  std::shared_ptr<TcpResponderRegistry> TcpResponders;
  // The peer's address (the remote address of the peer link).
  boost::asio::ip::address PeerAddress;
  // SHA-256 of the peer's SubjectPublicKeyInfo: TLS data connections accept
  // only that key. None: the platform's standard certificate checks.
  std::optional<std::array<std::uint8_t, 32>> TlsPin;
  // The 32-byte key of the knock that opens each TCP data connection; null
  // sends no knock. Wiped when its last holder releases it; never logged.
  std::shared_ptr<const dravin::SecretBytes> KnockKey;
  // Receives every fragment of every block.
  std::shared_ptr<IFragmentSink> Sink;
  // Rate ceilings of data blocks: the probe's configured limits replace them.
  double MaxMbps = DefaultMaxMbps;
  std::int64_t MaxPps = DefaultMaxPps;
  // The line that every bulk sender of the process shares (the probe makes
  // one, at MaxMbps, for all its sessions); null: each bulk block keeps to
  // MaxMbps by itself alone.
  std::shared_ptr<TcpBulkPacer> BulkPacer;
};

}  // namespace varnel
