#pragma once
// The declarations of everything that may travel over a link: JSON-RPC
// methods and binary frame channels, per plane, with who initiates them and
// which node roles may use them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravin {

enum class RpcSide : std::int32_t { Server = 0, Node = 1, Dialer = 2, Listener = 3 };
enum class RpcPlane : std::int32_t { Node = 0, Peer = 1 };
enum class MethodKind : std::int32_t { Request = 0, Notification = 1 };

std::string_view ToString(RpcSide side) noexcept;
std::string_view ToString(RpcPlane plane) noexcept;
std::string_view ToString(MethodKind kind) noexcept;
// "request" or "notification", as the router's texts use them.
std::string_view LowerName(MethodKind kind) noexcept;

inline std::ostream& operator<<(std::ostream& out, RpcSide v) { return out << ToString(v); }
inline std::ostream& operator<<(std::ostream& out, RpcPlane v) { return out << ToString(v); }
inline std::ostream& operator<<(std::ostream& out, MethodKind v) { return out << ToString(v); }

struct RpcSides {
  static RpcPlane PlaneOf(RpcSide side) noexcept;
  static RpcSide Counterpart(RpcSide side) noexcept;
};

using RoleList = std::optional<std::vector<std::string>>;

// One method declaration. Roles: none means any role.
class MethodSpec {
 public:
  static MethodSpec Request(std::string name, RpcSide from, std::vector<std::string> roles = {});
  static MethodSpec Notification(std::string name, RpcSide from, std::vector<std::string> roles = {});
  // A copy with the inline flag set; the handshake and heartbeat methods carry it.
  MethodSpec AsInline() const;

  const std::string& Name() const noexcept { return name_; }
  RpcSide From() const noexcept { return from_; }
  MethodKind Kind() const noexcept { return kind_; }
  const RoleList& Roles() const noexcept { return roles_; }
  bool Inline() const noexcept { return inline_; }
  RpcPlane Plane() const noexcept { return RpcSides::PlaneOf(from_); }
  RpcSide To() const noexcept { return RpcSides::Counterpart(from_); }

  // True without a role list; with one, only for a role that it names.
  bool AllowsRole(const std::optional<std::string_view>& role) const;

  friend bool operator==(const MethodSpec&, const MethodSpec&) = default;
  std::string ToString() const;

 private:
  MethodSpec(std::string name, RpcSide from, MethodKind kind, std::vector<std::string> roles);

  std::string name_;
  RpcSide from_;
  MethodKind kind_;
  RoleList roles_;
  bool inline_ = false;
};

// One binary frame channel: frames whose first byte is Channel, sent by From.
class ChannelSpec {
 public:
  ChannelSpec(std::uint8_t channel, RpcSide from, RoleList roles = std::nullopt)
      : channel_(channel), from_(from), roles_(std::move(roles)) {}

  std::uint8_t Channel() const noexcept { return channel_; }
  RpcSide From() const noexcept { return from_; }
  const RoleList& Roles() const noexcept { return roles_; }
  RpcPlane Plane() const noexcept { return RpcSides::PlaneOf(from_); }

  friend bool operator==(const ChannelSpec&, const ChannelSpec&) = default;
  std::string ToString() const;

 private:
  std::uint8_t channel_;
  RpcSide from_;
  RoleList roles_;
};

inline std::ostream& operator<<(std::ostream& out, const MethodSpec& v) { return out << v.ToString(); }
inline std::ostream& operator<<(std::ostream& out, const ChannelSpec& v) { return out << v.ToString(); }

// An immutable table; copies share one body, so a table is cheap to hand to
// every router and safe to read from any thread.
class MethodTable {
 public:
  // Throws ArgumentException when a (name, plane) or (channel, plane) repeats.
  explicit MethodTable(std::vector<MethodSpec> methods, std::vector<ChannelSpec> channels = {});

  // Insertion order.
  const std::vector<MethodSpec>& Methods() const noexcept { return body_->Methods; }
  const std::vector<ChannelSpec>& Channels() const noexcept { return body_->Channels; }

  // The declaration, or null when the plane has none of that name.
  const MethodSpec* Find(std::string_view name, RpcPlane plane) const;

  // All methods of all tables, table by table, then all channels likewise,
  // with the same duplicate checks across tables.
  static MethodTable Merge(const std::vector<MethodTable>& tables);

 private:
  struct Body {
    std::vector<MethodSpec> Methods;
    std::vector<ChannelSpec> Channels;
    std::map<std::pair<std::string, RpcPlane>, std::size_t, std::less<>> Index;
  };
  std::shared_ptr<const Body> body_;
};

// The framework's own methods: handshakes, heartbeat, state and outbox.
struct DravinMethods {
  static constexpr std::string_view Challenge = "dravin.challenge";
  static constexpr std::string_view Auth = "dravin.auth";
  static constexpr std::string_view Hello = "dravin.hello";
  static constexpr std::string_view Heartbeat = "dravin.heartbeat";
  static constexpr std::string_view StateSync = "dravin.state.sync";
  static constexpr std::string_view OutboxAck = "dravin.outbox.ack";
  static constexpr std::string_view Revoked = "dravin.revoked";
  static constexpr std::string_view PeerChallenge = "dravin.peer.challenge";
  static constexpr std::string_view PeerAuth = "dravin.peer.auth";

  // Built on first use and shared.
  static const MethodTable& Table();
};

}  // namespace dravin
