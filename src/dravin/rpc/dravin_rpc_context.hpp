/*
 * Ties C++ record types to JSON under two fixed rules for members without a value, one context per
 * rule. A record's own JsonMembers tuple gives its names and order; the context adds the null
 * policy, which it passes to each JsonTypeInfo constant it declares. Knows is the matching
 * compile-time list of types. The policies give different output, so a record must travel with the
 * context that lists it.
 */
#pragma once
// The two JSON mappings of the framework's messages. Both are stateless, so
// every description is a constant, shared by all threads.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "dravin/rpc/framework_records.hpp"
#include "dravin/rpc/json_type_info.hpp"
#include "dravin/rpc/rpc_message.hpp"

namespace dravin {

// The envelope and every node-plane, state and outbox record: members
// without a value are left out.
struct DravinRpcContext : JsonContext<DravinRpcContext> {
  // A HeartbeatParams with no Extra is therefore written without "extra".
  static constexpr json::Nulls NullPolicy = json::Nulls::Omit;

  // Types match exactly, with no conversions: std::optional<std::int64_t> gives true,
  // std::optional<std::int32_t> false. Element types such as RejectedItem are listed too, though
  // they have no constant below.
  template <class T>
  static constexpr bool Knows =
      std::is_same_v<T, dravin::ChallengeParams> || std::is_same_v<T, dravin::AuthParams> ||
      std::is_same_v<T, dravin::AuthResult> || std::is_same_v<T, dravin::HelloParams> ||
      std::is_same_v<T, dravin::HelloResult> || std::is_same_v<T, dravin::HeartbeatParams> ||
      std::is_same_v<T, dravin::StateSyncParams> || std::is_same_v<T, dravin::StateSyncResult> ||
      std::is_same_v<T, dravin::RejectedItem> || std::is_same_v<T, dravin::OutboxAckParams> ||
      std::is_same_v<T, dravin::RevokedParams> || std::is_same_v<T, dravin::RpcMessage> ||
      std::is_same_v<T, dravin::RpcError> || std::is_same_v<T, dravin::RpcErrorData> ||
      std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<dravin::RejectedItem>> ||
      std::is_same_v<T, std::string> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
      std::is_same_v<T, std::optional<std::int64_t>> || std::is_same_v<T, boost::json::value> ||
      std::is_same_v<T, std::optional<boost::json::value>>;

  // Each constant has its record's name and hides it inside this struct, so the type needs the
  // dravin:: prefix.
  static constexpr JsonTypeInfo<dravin::AuthParams> AuthParams{NullPolicy};
  static constexpr JsonTypeInfo<dravin::AuthResult> AuthResult{NullPolicy};
  static constexpr JsonTypeInfo<dravin::ChallengeParams> ChallengeParams{NullPolicy};
  static constexpr JsonTypeInfo<dravin::HeartbeatParams> HeartbeatParams{NullPolicy};
  static constexpr JsonTypeInfo<dravin::HelloParams> HelloParams{NullPolicy};
  static constexpr JsonTypeInfo<dravin::HelloResult> HelloResult{NullPolicy};
  static constexpr JsonTypeInfo<dravin::OutboxAckParams> OutboxAckParams{NullPolicy};
  static constexpr JsonTypeInfo<dravin::RevokedParams> RevokedParams{NullPolicy};
  static constexpr JsonTypeInfo<dravin::RpcMessage> RpcMessage{NullPolicy};
  static constexpr JsonTypeInfo<dravin::StateSyncParams> StateSyncParams{NullPolicy};
  static constexpr JsonTypeInfo<dravin::StateSyncResult> StateSyncResult{NullPolicy};
};

// The three peer handshake records: members without a value written as null.
struct PeerRpcContext : JsonContext<PeerRpcContext> {
  // A PeerAuthParams with no Version still carries "version", as null.
  static constexpr json::Nulls NullPolicy = json::Nulls::Write;

  // Node-plane records give false here, so the two lists share only std::string.
  template <class T>
  static constexpr bool Knows =
      std::is_same_v<T, dravin::PeerChallengeParams> || std::is_same_v<T, dravin::PeerAuthParams> ||
      std::is_same_v<T, dravin::PeerAuthResult> || std::is_same_v<T, std::string>;

  static constexpr JsonTypeInfo<dravin::PeerAuthParams> PeerAuthParams{NullPolicy};
  static constexpr JsonTypeInfo<dravin::PeerAuthResult> PeerAuthResult{NullPolicy};
  static constexpr JsonTypeInfo<dravin::PeerChallengeParams> PeerChallengeParams{NullPolicy};
};

}  // namespace dravin
