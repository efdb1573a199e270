#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace dravin {

// A node's identifier as the panel assigned it. An identifier without text
// (default-constructed) is distinct from one holding the empty text.
class NodeId {
 public:
  NodeId() = default;
  explicit NodeId(std::string value) : value_(std::move(value)) {}

  // The identifier's text; none for a default-constructed identifier.
  const std::optional<std::string>& Text() const noexcept { return value_; }
  const std::string& Value() const noexcept {
    static const std::string empty;
    return value_ ? *value_ : empty;
  }
  std::string ToString() const { return Value(); }

  static NodeId FromText(std::string text) { return NodeId(std::move(text)); }

  friend bool operator==(const NodeId&, const NodeId&) = default;

 private:
  std::optional<std::string> value_;
};

inline std::ostream& operator<<(std::ostream& out, const NodeId& id) { return out << id.Value(); }

}  // namespace dravin

template <>
struct std::hash<dravin::NodeId> {
  size_t operator()(const dravin::NodeId& id) const noexcept {
    return id.Text() ? std::hash<std::string>{}(*id.Text()) : 0;
  }
};
