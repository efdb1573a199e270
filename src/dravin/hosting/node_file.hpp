#pragma once
// The node record of an identity directory ("node.json"), written once by
// the enrollment tool and read by the node at start-up.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "dravin/core/json/json_mapping.hpp"

namespace dravin {

struct NodeFile {
  static constexpr std::string_view FileName = "node.json";

  // The node id the panel assigned at enrollment.
  std::optional<std::string> NodeId = std::string();
  // The panel's base address as given at enrollment, without a trailing "/".
  std::optional<std::string> Server = std::string();
  // Standard base64 of the SHA-256 of the TLS certificate's
  // SubjectPublicKeyInfo.
  std::optional<std::string> TlsSpki = std::string();

  static constexpr auto JsonMembers = std::make_tuple(json::Member("node_id", &NodeFile::NodeId),
                                                      json::Member("server", &NodeFile::Server),
                                                      json::Member("tls_spki", &NodeFile::TlsSpki));

  // The file's form: compact, members in table order, none written as null.
  std::string ToJson() const { return json::Write(*this, json::Nulls::Write); }

  friend bool operator==(const NodeFile&, const NodeFile&) = default;
};

}  // namespace dravin
