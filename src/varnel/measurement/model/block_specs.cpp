/*
 * Builds block specs from a kind id and raw parameters, and renders them as text that can be
 * compared. Fingerprint puts the key in front of Describe, so equal kinds, ports and parameters
 * under different keys still differ. The scope is in neither text.
 */
#include "varnel/measurement/model/block_specs.hpp"

#include <algorithm>
#include <vector>

#include "dravin/core/json/json_writer.hpp"
#include "varnel/protocol/kinds.hpp"
#include "varnel/protocol/param_resolution.hpp"

namespace varnel {

std::optional<BlockSpec> BlockSpec::TryCreate(std::string_view kindId, const boost::json::object* params,
                                              std::uint32_t key, std::int32_t port, FragmentScope scope) {
  auto kind = Kinds::Find(kindId);
  if (!kind) return std::nullopt;
  // Needs the kind first, since its parameter definitions decide what resolves.
  ParamResolution resolution = ParamResolution::Resolve(kind->Params(), params);
  if (!resolution.IsValid() || !resolution.Values()) return std::nullopt;
  return BlockSpec(std::move(kind), *resolution.Values(), std::move(scope), key, port);
}

std::string BlockSpec::Describe() const {
  std::vector<const boost::json::key_value_pair*> entries;
  entries.reserve(params_.Map().size());
  for (const auto& entry : params_.Map()) entries.push_back(&entry);
  // Ordinal order of the names' bytes.
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });

  std::string text = kind_->Id();
  text += '|';
  text += std::to_string(port_);
  text += '|';
  bool first = true;
  for (const auto* entry : entries) {
    if (!first) text += ',';
    first = false;
    text.append(entry->key().data(), entry->key().size());
    text += '=';
    std::string value;
    // JSON text keeps types apart: the number 10 gives 10, the string gives "10" with its quotes.
    dravin::json::JsonWriter writer(value);
    writer.Value(entry->value());
    text += value;
  }
  return text;
}

std::string BlockSpec::Fingerprint() const { return std::to_string(key_) + "|" + Describe(); }

}  // namespace varnel
