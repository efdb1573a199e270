// One inbound text frame of either link as the RPC session sees it: the
// JSON-RPC envelope, the method-table checks of the router on the probe's
// side of each plane (server link and peer link), the reply the router would
// send, and the params of every method the probe receives mapped into their
// records. A message that reads must write and read back the same.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "dravin/core/errors.hpp"
#include "dravin/rpc/dravin_rpc_context.hpp"
#include "dravin/rpc/method_table.hpp"
#include "dravin/rpc/rpc_router.hpp"
#include "dravin/rpc/rpc_session.hpp"
#include "dravin/rpc/rpc_session_options.hpp"
#include "fuzz_input.hpp"
#include "varnel/protocol/varnel_json_context.hpp"
#include "varnel/protocol/varnel_methods.hpp"

using namespace varnel::fuzz;
using dravin::DravinRpcContext;
using varnel::VarnelJsonContext;
using varnel::VarnelMethods;

namespace {

struct NoContext {};

using Router = dravin::RpcRouter<NoContext>;

template <class P>
std::function<void(const boost::json::value&)> Params(dravin::JsonTypeInfo<P> info) {
  return [info](const boost::json::value& raw) {
    try {
      (void)info.FromValue(raw);
    } catch (const dravin::JsonException&) {
    }
  };
}

const std::unordered_map<std::string_view, std::function<void(const boost::json::value&)>>& ParamReaders() {
  static const std::unordered_map<std::string_view, std::function<void(const boost::json::value&)>> readers = {
      {dravin::DravinMethods::Challenge, Params(DravinRpcContext::ChallengeParams)},
      {dravin::DravinMethods::StateSync, Params(DravinRpcContext::StateSyncParams)},
      {dravin::DravinMethods::OutboxAck, Params(DravinRpcContext::OutboxAckParams)},
      {dravin::DravinMethods::Revoked, Params(DravinRpcContext::RevokedParams)},
      {dravin::DravinMethods::PeerChallenge, Params(dravin::PeerRpcContext::PeerChallengeParams)},
      {VarnelMethods::UpdateOffer, Params(VarnelJsonContext::UpdateOfferParams)},
      {VarnelMethods::UpdateApply, Params(VarnelJsonContext::UpdateOfferParams)},
      {VarnelMethods::Schedule, Params(VarnelJsonContext::ScheduleParams)},
      {VarnelMethods::TestPhase, Params(VarnelJsonContext::TestPhaseStartParams)},
      {VarnelMethods::TestPhaseEnd, Params(VarnelJsonContext::TestPhaseEndParams)},
      {VarnelMethods::TestAbort, Params(VarnelJsonContext::TestAbortParams)},
      {VarnelMethods::Clock, Params(VarnelJsonContext::ClockParams)},
  };
  return readers;
}

void Route(const Router& router, const dravin::RpcMessage& message) {
  const NoContext context;
  auto resolved = router.Resolve(context, message);
  if (auto* outcome = std::get_if<dravin::RpcDispatch>(&resolved)) {
    if (outcome->Reply) (void)outcome->Reply->ToJson();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Router serverLink(dravin::RpcSide::Node, VarnelMethods::Table(), "probe");
  static const Router peerLink(dravin::RpcSide::Dialer, VarnelMethods::Table());

  const dravin::RpcFrame frame = dravin::RpcFrame::Text(AsText({data, size}));
  const auto sessionLimit = static_cast<std::size_t>(dravin::RpcSessionOptions{}.ParseMemoryBytes);
  const dravin::InboundFrame inbound = dravin::ClassifyFrame(frame, sessionLimit);
  // A tight budget may refuse what the session's takes, never read it otherwise.
  const dravin::InboundFrame tight = dravin::ClassifyFrame(frame, 4096);
  if (tight.Message) {
    Require(inbound.Message && tight.What == inbound.What);
  }
  if (!inbound.Message) return 0;
  const dravin::RpcMessage& message = *inbound.Message;

  std::string written;
  try {
    written = message.ToJson();
  } catch (const dravin::JsonException&) {
    // Kept verbatim, params or a result may hold a number beyond a double's
    // range (1e400 reads as infinity), which the writer refuses to write.
    written.clear();
  }
  if (!written.empty()) {
    const std::optional<dravin::RpcMessage> again = dravin::ParseMessage(written);
    Require(again.has_value() && again->ToJson() == written);
  }

  if (inbound.What == dravin::InboundFrame::Action::Response) {
    (void)dravin::ResponseResult(message);
    return 0;
  }
  Route(serverLink, message);
  Route(peerLink, message);
  if (message.Method && message.Params) {
    const auto& readers = ParamReaders();
    if (const auto it = readers.find(*message.Method); it != readers.end()) it->second(*message.Params);
  }
  return 0;
}
