/*
 * Checks messages and handlers against the method table, from the viewpoint of the local side and
 * its plane. Outbound and handler checks throw, since a failure there is a mistake in local code;
 * inbound checks return a result, which the router turns into a refusal. All three test in the
 * same order: declared, direction, kind, role. The later tests read the spec that the first one
 * found.
 */
#include "dravin/rpc/rpc_router.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <system_error>

#include "dravin/core/utf8_prefix.hpp"

namespace dravin {

namespace {

std::string NotDeclared(const std::string& name) { return "method " + name + " is not declared"; }

}  // namespace

std::string_view EchoedMethodName(std::string_view name) noexcept {
  return Utf8Prefix(name, kEchoedMethodBytes);
}

bool IsCancellation(const std::exception_ptr& failure) noexcept {
  // std::rethrow_exception requires a non-null pointer, so the empty case must leave first.
  if (!failure) return false;
  try {
    // Rethrowing is how the stored exception's type is found. Boost's system_error does not derive
    // from the std one, so each needs its own handler.
    std::rethrow_exception(failure);
  } catch (const NodeException& e) {
    return IsKind(e.Kind(), ErrorKind::Cancelled);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (const std::system_error& e) {
    return e.code() == std::errc::operation_canceled;
  } catch (...) {
    return false;
  }
}

void RpcRouterChecks::CheckOutbound(std::string_view name, MethodKind kind,
                                    const std::optional<std::string_view>& peerRole) const {
  const std::string method(name);
  const MethodSpec* spec = table_.Find(name, Plane());
  if (!spec) throw InvalidOperationException(NotDeclared(method));
  if (spec->From() != localSide_) {
    throw InvalidOperationException(method + " cannot be initiated by the " + std::string(ToString(localSide_)) +
                                    " side");
  }
  if (spec->Kind() != kind) {
    throw InvalidOperationException(method + " is a " + std::string(LowerName(spec->Kind())));
  }
  // Without a peer role this test is skipped, whereas AllowsRole itself would refuse a missing
  // role on a restricted method.
  if (peerRole && !spec->AllowsRole(peerRole)) {
    throw InvalidOperationException(method + " cannot be sent to a " + std::string(*peerRole));
  }
}

void RpcRouterChecks::CheckHandler(std::string_view name, MethodKind kind) const {
  const std::string method(name);
  const MethodSpec* spec = table_.Find(name, Plane());
  if (!spec) throw InvalidOperationException(NotDeclared(method) + " in the method table");
  if (spec->To() != localSide_) {
    throw InvalidOperationException(method + " is initiated by the " + std::string(ToString(spec->From())) +
                                    " side and cannot be handled on the " + std::string(ToString(localSide_)) +
                                    " side");
  }
  if (spec->Kind() != kind) {
    throw InvalidOperationException(method + " is declared as a " + std::string(LowerName(spec->Kind())));
  }
  // Here the role is the local side's own, not the peer's; a router built without one may register
  // restricted handlers.
  if (role_ && !spec->AllowsRole(std::string_view(*role_))) {
    throw InvalidOperationException(method + " is not for the " + *role_ + " role");
  }
}

InboundCheck RpcRouterChecks::CheckInboundMessage(const RpcMessage& message, bool checkRole,
                                                  const std::optional<std::string>& peerRole) const {
  const std::string_view method = message.Method ? std::string_view(*message.Method) : std::string_view();
  // Only the texts use the cut name; the lookup below takes the full one. A 300-byte ASCII name is
  // searched whole but echoed as its first 256 bytes.
  const std::string name(EchoedMethodName(method));
  const auto fail = [&](std::string reason) { return InboundCheck{true, name, std::move(reason)}; };
  const MethodSpec* spec = table_.Find(method, Plane());
  if (!spec) return fail(NotDeclared(name));
  // The lookup is limited to the local plane, so a mismatch means the local side is the declared
  // sender. The text therefore names its counterpart, the peer that sent the message.
  if (spec->To() != localSide_) {
    return fail(name + " cannot be initiated by the " + std::string(ToString(RpcSides::Counterpart(localSide_))) +
                " side");
  }
  // The id alone decides the kind: dravin.heartbeat sent with an id is refused as
  // "dravin.heartbeat is a notification".
  const MethodKind kind = message.Id ? MethodKind::Request : MethodKind::Notification;
  if (spec->Kind() != kind) return fail(name + " is a " + std::string(LowerName(spec->Kind())));
  // With a lookup set, a peer without a role is refused restricted methods; with no lookup set,
  // roles are not tested.
  if (checkRole) {
    const std::optional<std::string_view> role =
        peerRole ? std::optional<std::string_view>(*peerRole) : std::optional<std::string_view>();
    if (!spec->AllowsRole(role)) return fail(name + " is not allowed for this node role");
  }
  return InboundCheck{};
}

}  // namespace dravin
