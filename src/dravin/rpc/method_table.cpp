/*
 * Declares which side may start which method or use which channel, and looks methods up by name
 * and plane. A side fixes both its plane and its counterpart, so a spec stores just the sender and
 * derives the rest. The table constructor refuses duplicates and builds the index that Find reads;
 * Merge and the built-in table pass through the same constructor. Once built, the body is shared
 * as const, which keeps index positions and handed-out pointers valid.
 */
#include "dravin/rpc/method_table.hpp"

#include "dravin/core/errors.hpp"

namespace dravin {

namespace {

// No list gives empty text; a list of a and b gives "[a, b]". An empty list, which a ChannelSpec
// can hold, gives "[]" and so stays distinct from no list.
std::string RolesText(const RoleList& roles) {
  if (!roles) return "";
  std::string text = "[";
  for (std::size_t i = 0; i < roles->size(); ++i) {
    if (i > 0) text += ", ";
    text += (*roles)[i];
  }
  return text + "]";
}

std::string_view Bool(bool value) { return value ? "True" : "False"; }

}  // namespace

std::string_view ToString(RpcSide side) noexcept {
  switch (side) {
    case RpcSide::Server: return "Server";
    case RpcSide::Node: return "Node";
    case RpcSide::Dialer: return "Dialer";
    case RpcSide::Listener: return "Listener";
  }
  return "Unknown";
}

std::string_view ToString(RpcPlane plane) noexcept {
  switch (plane) {
    case RpcPlane::Node: return "Node";
    case RpcPlane::Peer: return "Peer";
  }
  return "Unknown";
}

std::string_view ToString(MethodKind kind) noexcept {
  switch (kind) {
    case MethodKind::Request: return "Request";
    case MethodKind::Notification: return "Notification";
  }
  return "Unknown";
}

std::string_view LowerName(MethodKind kind) noexcept {
  switch (kind) {
    case MethodKind::Request: return "request";
    case MethodKind::Notification: return "notification";
  }
  return "unknown";
}

// Rests on the enumerators' numbers: Server 0 and Node 1 fall in the Node plane, Dialer 2 and
// Listener 3 in the Peer plane. Renumbering RpcSide would move sides between planes.
RpcPlane RpcSides::PlaneOf(RpcSide side) noexcept {
  return static_cast<std::int32_t>(side) > 1 ? RpcPlane::Peer : RpcPlane::Node;
}

// Both sides of a pair lie in one plane, so a method's sender and receiver look it up under the
// same key.
RpcSide RpcSides::Counterpart(RpcSide side) noexcept {
  switch (side) {
    case RpcSide::Server: return RpcSide::Node;
    case RpcSide::Node: return RpcSide::Server;
    case RpcSide::Dialer: return RpcSide::Listener;
    case RpcSide::Listener: return RpcSide::Dialer;
  }
  return side;
}

MethodSpec::MethodSpec(std::string name, RpcSide from, MethodKind kind, std::vector<std::string> roles)
    : name_(std::move(name)), from_(from), kind_(kind) {
  // An empty vector leaves roles_ unset, which AllowsRole reads as any role. Stored as an empty
  // list, it would match no role at all.
  if (!roles.empty()) roles_ = std::move(roles);
}

MethodSpec MethodSpec::Request(std::string name, RpcSide from, std::vector<std::string> roles) {
  return MethodSpec(std::move(name), from, MethodKind::Request, std::move(roles));
}

MethodSpec MethodSpec::Notification(std::string name, RpcSide from, std::vector<std::string> roles) {
  return MethodSpec(std::move(name), from, MethodKind::Notification, std::move(roles));
}

MethodSpec MethodSpec::AsInline() const {
  MethodSpec copy = *this;
  copy.inline_ = true;
  return copy;
}

bool MethodSpec::AllowsRole(const std::optional<std::string_view>& role) const {
  if (!roles_) return true;
  // A restricted method refuses a caller whose role is unknown.
  if (!role) return false;
  for (const auto& allowed : *roles_) {
    if (allowed == *role) return true;
  }
  return false;
}

std::string MethodSpec::ToString() const {
  return "MethodSpec { Name = " + name_ + ", From = " + std::string(dravin::ToString(from_)) +
         ", Kind = " + std::string(dravin::ToString(kind_)) + ", Roles = " + RolesText(roles_) +
         ", Inline = " + std::string(Bool(inline_)) + ", Plane = " + std::string(dravin::ToString(Plane())) +
         ", To = " + std::string(dravin::ToString(To())) + " }";
}

std::string ChannelSpec::ToString() const {
  return "ChannelSpec { Channel = " + std::to_string(channel_) + ", From = " + std::string(dravin::ToString(from_)) +
         ", Roles = " + RolesText(roles_) + ", Plane = " + std::string(dravin::ToString(Plane())) + " }";
}

MethodTable::MethodTable(std::vector<MethodSpec> methods, std::vector<ChannelSpec> channels) {
  auto body = std::make_shared<Body>();
  for (auto& method : methods) {
    const RpcPlane plane = method.Plane();
    // Methods.size() is read before the push, so it is the position this method is about to take.
    // Server and Node share a plane, so declaring one name from both throws, while Server and
    // Listener may each declare it.
    if (!body->Index.emplace(std::make_pair(method.Name(), plane), body->Methods.size()).second) {
      throw ArgumentException("method " + method.Name() + " is declared twice in the " +
                              std::string(dravin::ToString(plane)) + " plane");
    }
    // The move must come last: the key and the error text above still read the name.
    body->Methods.push_back(std::move(method));
  }
  for (auto& channel : channels) {
    // Channels have no index, so each new one is compared with those already accepted.
    for (const auto& existing : body->Channels) {
      if (existing.Channel() == channel.Channel() && existing.Plane() == channel.Plane()) {
        throw ArgumentException("channel " + std::to_string(channel.Channel()) + " is declared twice in the " +
                                std::string(dravin::ToString(channel.Plane())) + " plane");
      }
    }
    body->Channels.push_back(std::move(channel));
  }
  body_ = std::move(body);
}

const MethodSpec* MethodTable::Find(std::string_view name, RpcPlane plane) const {
  const auto it = body_->Index.find(std::make_pair(std::string(name), plane));
  // The pointer leads into the shared body, so it holds while some copy of this table lives.
  return it == body_->Index.end() ? nullptr : &body_->Methods[it->second];
}

MethodTable MethodTable::Merge(const std::vector<MethodTable>& tables) {
  std::vector<MethodSpec> methods;
  std::vector<ChannelSpec> channels;
  for (const auto& table : tables) {
    methods.insert(methods.end(), table.Methods().begin(), table.Methods().end());
    channels.insert(channels.end(), table.Channels().begin(), table.Channels().end());
  }
  // The constructor numbers the joined list afresh and catches clashes between tables; passing the
  // same non-empty table twice throws.
  return MethodTable(std::move(methods), std::move(channels));
}

const MethodTable& DravinMethods::Table() {
  // StateSync and OutboxAck appear twice, from Server and from Listener, which the key permits
  // because the planes differ.
  static const MethodTable table({
      MethodSpec::Notification(std::string(Challenge), RpcSide::Server).AsInline(),
      MethodSpec::Request(std::string(Auth), RpcSide::Node).AsInline(),
      MethodSpec::Request(std::string(Hello), RpcSide::Node).AsInline(),
      MethodSpec::Notification(std::string(Heartbeat), RpcSide::Node).AsInline(),
      MethodSpec::Request(std::string(StateSync), RpcSide::Server),
      MethodSpec::Notification(std::string(OutboxAck), RpcSide::Server),
      MethodSpec::Notification(std::string(Revoked), RpcSide::Server),
      MethodSpec::Notification(std::string(PeerChallenge), RpcSide::Listener).AsInline(),
      MethodSpec::Request(std::string(PeerAuth), RpcSide::Dialer).AsInline(),
      MethodSpec::Request(std::string(StateSync), RpcSide::Listener),
      MethodSpec::Notification(std::string(OutboxAck), RpcSide::Listener),
  });
  return table;
}

}  // namespace dravin
