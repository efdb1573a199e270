#pragma once
// A measurement kind: its wire id, descriptive texts, where it may run, its
// building blocks, its parameters and its column streams.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/protocol/param_specs.hpp"
#include "varnel/protocol/stream_specs.hpp"

namespace varnel {

// Where a kind may run: standing line tasks between a probe and an agent,
// measurements towards a target address, or both.
enum class Scope : std::uint8_t { Line = 1, Target = 2 };

constexpr Scope operator|(Scope a, Scope b) noexcept {
  return static_cast<Scope>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool HasScope(Scope scopes, Scope wanted) noexcept {
  return (static_cast<std::uint8_t>(scopes) & static_cast<std::uint8_t>(wanted)) == static_cast<std::uint8_t>(wanted);
}
// "Line", "Target", "Line, Target".
std::string NameOf(Scope scopes);
inline std::ostream& operator<<(std::ostream& out, Scope v) { return out << NameOf(v); }

// The descriptive building blocks of a kind.
class BlockSet {
 public:
  using TextList = std::shared_ptr<const std::vector<std::string>>;

  // transport "udp", "tcp", "tls" or "icmp"; pacer "fixed" or "ladder";
  // payload "fixed" or "uniform"; behavior "echo", "sink", "source",
  // "connect" or "hold"; samplers the periodic sampler streams ("tcp_info").
  BlockSet(std::string transport, std::string pacer, std::string payload, std::string behavior,
           std::vector<std::string> samplers = {});

  const std::string& Transport() const noexcept { return transport_; }
  const std::string& Pacer() const noexcept { return pacer_; }
  const std::string& Payload() const noexcept { return payload_; }
  const std::string& Behavior() const noexcept { return behavior_; }
  const std::vector<std::string>& Samplers() const noexcept { return *samplers_; }

  std::string ToString() const;
  // Members in order; the sampler list by identity.
  friend bool operator==(const BlockSet& a, const BlockSet& b) noexcept {
    return a.transport_ == b.transport_ && a.pacer_ == b.pacer_ && a.payload_ == b.payload_ &&
           a.behavior_ == b.behavior_ && a.samplers_ == b.samplers_;
  }

 private:
  std::string transport_, pacer_, payload_, behavior_;
  TextList samplers_;
};

// The bandwidth in bits per second that one run with the given values is
// expected to use. Reads the values it needs by name and throws when one is
// missing.
using BudgetFunction = std::int64_t (*)(const ParamValues& values);

using StreamList = std::vector<std::shared_ptr<const StreamSpec>>;

class KindSpec {
 public:
  // Throws ArgumentException for a missing budget function.
  KindSpec(std::string id, std::string title, std::string description, Scope scopes, BlockSet blocks,
           ParamList params, StreamList streams, BudgetFunction budget);

  // The kind id on the wire ("udp_echo").
  const std::string& Id() const noexcept { return id_; }
  const std::string& Title() const noexcept { return title_; }
  const std::string& Description() const noexcept { return description_; }
  Scope Scopes() const noexcept { return scopes_; }
  const BlockSet& Blocks() const noexcept { return blocks_; }
  // In the order in which they are resolved.
  const ParamList& Params() const noexcept { return *params_; }
  // In declaration order; one stream may serve several kinds.
  const StreamList& Streams() const noexcept { return *streams_; }
  BudgetFunction Budget() const noexcept { return budget_; }
  std::int64_t BudgetBitsPerSecond(const ParamValues& values) const { return budget_(values); }

  // The first stream with exactly this name, or null.
  std::shared_ptr<const StreamSpec> Stream(std::string_view name) const noexcept;
  // The stream of that name that a block of this kind cannot run without;
  // ArgumentException ("kind <id> has no <name> stream") when there is none.
  std::shared_ptr<const StreamSpec> RequiredStream(std::string_view name) const;

  std::string ToString() const;
  // Members in order; lists and the function by identity.
  friend bool operator==(const KindSpec& a, const KindSpec& b) noexcept {
    return a.id_ == b.id_ && a.title_ == b.title_ && a.description_ == b.description_ && a.scopes_ == b.scopes_ &&
           a.blocks_ == b.blocks_ && a.params_ == b.params_ && a.streams_ == b.streams_ && a.budget_ == b.budget_;
  }

 private:
  std::string id_, title_, description_;
  Scope scopes_;
  BlockSet blocks_;
  std::shared_ptr<const ParamList> params_;
  std::shared_ptr<const StreamList> streams_;
  BudgetFunction budget_;
};

inline std::ostream& operator<<(std::ostream& out, const KindSpec& k) { return out << k.ToString(); }

}  // namespace varnel
