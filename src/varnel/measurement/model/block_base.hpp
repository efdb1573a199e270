#pragma once
// The base of every block: its environment and its BlockSpec, the default
// flush that ships nothing (every listener keeps it), and the helpers that
// dialers use to ship a fragment.
//
// Writing a block:
//
//   class UdpEchoDialer final : public BlockBase {
//    public:
//     UdpEchoDialer(std::shared_ptr<const BlockEnv> env, BlockSpec spec)
//         : BlockBase(std::move(env), std::move(spec)) {}   // row stores here, nothing started
//
//     boost::asio::awaitable<void> RunAsync(dravin::StopToken token) override {
//       auto self = SharedFrom(this);                 // keeps the block alive in handlers
//       auto session = Env().CurrentSession ? Env().CurrentSession() : nullptr;
//       if (!session) throw BlockFaultException(block_faults::NoDataSession);
//       auto handler = Env().Mux->Handlers().Register(Spec().Key(), ...);   // removed at scope exit
//       ... co_await timer.WaitForNextTickAsync(token); Env().Mux->Send(...) ...
//     }
//
//     std::int32_t Flush(std::int32_t mode, std::int64_t) override {
//       auto rows = rows_.Take(Env().Clock.NowUs(), mode == FlushFinal);
//       if (!rows) return 0;
//       Emit(std::move(*rows), "t1");
//       return 1;
//     }
//   };
//
// Blocks are held by std::shared_ptr (the factory makes them so); a run or
// a handler that outlives its caller keeps the block alive through it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/object.hpp>

#include "varnel/measurement/model/block.hpp"
#include "varnel/measurement/model/block_env.hpp"
#include "varnel/measurement/model/block_specs.hpp"
#include "varnel/protocol/raw_chunk.hpp"

namespace varnel {

class BlockBase : public IBlock, public std::enable_shared_from_this<BlockBase> {
 public:
  BlockBase(std::shared_ptr<const BlockEnv> env, BlockSpec spec);

  const BlockEnv& Env() const noexcept { return *env_; }
  const std::shared_ptr<const BlockEnv>& EnvPtr() const noexcept { return env_; }
  const BlockSpec& Spec() const noexcept { return spec_; }

  // Ships nothing and returns 0.
  std::int32_t Flush(std::int32_t mode, std::int64_t sentCount) override;

  // The peer's address with `port`, as a UDP (default) or TCP end point.
  template <class EndPoint = boost::asio::ip::udp::endpoint>
  EndPoint PeerEndPoint(std::int32_t port) const {
    return EndPoint(env_->PeerAddress, static_cast<unsigned short>(port));
  }

  // Completes normally when `token` stops.
  static boost::asio::awaitable<void> WaitUntilCancelledAsync(dravin::StopToken token);

  // Ships one fragment to the sink: `rows` first, then `extra` in order;
  // `params` in the header, or the block's own parameters when null. The
  // start is the first value of the `timeColumn` of `rows` and the duration
  // runs to its last value (monotonic microseconds of the side that drives
  // the stream); with no rows, or no such column, the start is now and the
  // duration 0.
  void Emit(RawStream rows, std::string_view timeColumn, std::vector<RawStream> extra = {},
            const boost::json::object* params = nullptr) const;

 protected:
  // shared_from_this as the derived type, for handlers and tasks that must
  // keep the block alive.
  template <class Derived>
  std::shared_ptr<Derived> SharedFrom(Derived* self) {
    return std::static_pointer_cast<Derived>(self->shared_from_this());
  }

 private:
  std::shared_ptr<const BlockEnv> env_;
  BlockSpec spec_;
};

}  // namespace varnel
