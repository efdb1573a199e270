#pragma once
// What one block is: its kind, its resolved parameters, what its
// fragments belong to, its block key and its peer port. Immutable; made
// only by TryCreate, which refuses unknown kinds and bad parameters.
//
// The fingerprint tells two line tasks apart: the session restarts a line
// task's block exactly when its fingerprint changes. It is the key, the
// kind, the port and every resolved parameter in name order, so the order
// in which parameters were given, or giving one at its default, does not
// change it:
//
//   3|udp_echo|7443|port=7443,rate_hz=10,size=64

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "varnel/measurement/model/fragment_scope.hpp"
#include "varnel/protocol/kind_specs.hpp"
#include "varnel/protocol/param_specs.hpp"

namespace varnel {

class BlockSpec {
 public:
  // None for a kind that is not in the catalogue or for parameters that do
  // not resolve (the errors are not reported further). `params` may be null:
  // every parameter then takes its default.
  static std::optional<BlockSpec> TryCreate(std::string_view kindId, const boost::json::object* params,
                                            std::uint32_t key, std::int32_t port, FragmentScope scope);
  static std::optional<BlockSpec> TryCreate(std::string_view kindId, const std::optional<boost::json::object>& params,
                                            std::uint32_t key, std::int32_t port, FragmentScope scope) {
    return TryCreate(kindId, params ? &*params : nullptr, key, port, std::move(scope));
  }

  const KindSpec& Kind() const noexcept { return *kind_; }
  const std::shared_ptr<const KindSpec>& KindPtr() const noexcept { return kind_; }
  // Every parameter of the kind, given or default.
  const ParamValues& Params() const noexcept { return params_; }
  const FragmentScope& Scope() const noexcept { return scope_; }
  // The demultiplexing key of the block's datagrams and TCP hellos, and the
  // stream id of its line task or phase.
  std::uint32_t Key() const noexcept { return key_; }
  // The peer's port for this block.
  std::int32_t Port() const noexcept { return port_; }

  // "udp_echo|7443|port=7443,rate_hz=10,size=64": kind, port, and the
  // parameters ordered by name, each as name=JSON text.
  std::string Describe() const;
  // The key, "|", and Describe().
  std::string Fingerprint() const;

 private:
  BlockSpec(std::shared_ptr<const KindSpec> kind, ParamValues params, FragmentScope scope, std::uint32_t key,
            std::int32_t port)
      : kind_(std::move(kind)), params_(std::move(params)), scope_(std::move(scope)), key_(key), port_(port) {}

  std::shared_ptr<const KindSpec> kind_;
  ParamValues params_;
  FragmentScope scope_;
  std::uint32_t key_;
  std::int32_t port_;
};

}  // namespace varnel
