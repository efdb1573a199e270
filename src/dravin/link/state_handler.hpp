#pragma once
// Handlers of the state documents the panel pushes by type name
// ("dravin.state.sync"), one per type.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "dravin/core/stop_token.hpp"
#include "dravin/rpc/framework_records.hpp"
#include "dravin/rpc/json_type_info.hpp"

namespace dravin {

class IStateHandler {
 public:
  virtual ~IStateHandler() = default;
  // The state type handled, compared exactly.
  virtual const std::string& Type() const = 0;
  // Applies one pushed document. A document that does not read as the
  // handler's type fails with JsonException (the router answers "internal
  // error").
  virtual boost::asio::awaitable<StateSyncResult> ApplyAsync(boost::json::value document, std::int64_t version,
                                                             StopToken stop) = 0;
};

// A handler for documents of type T.
template <class T>
class StateHandler final : public IStateHandler {
 public:
  using Apply = std::function<boost::asio::awaitable<StateSyncResult>(std::int64_t version, T document, StopToken stop)>;

  StateHandler(std::string type, JsonTypeInfo<T> info, Apply apply)
      : type_(std::move(type)), info_(info), apply_(std::move(apply)) {}

  const std::string& Type() const override { return type_; }

  // A JSON null (or missing) document applies nothing: applied version 0,
  // nothing rejected, and the apply function is not called.
  boost::asio::awaitable<StateSyncResult> ApplyAsync(boost::json::value document, std::int64_t version,
                                                     StopToken stop) override {
    if (document.is_null()) co_return StateSyncResult{};
    T typed = info_.FromValue(document);
    co_return co_await apply_(version, std::move(typed), std::move(stop));
  }

 private:
  std::string type_;
  JsonTypeInfo<T> info_;
  Apply apply_;
};

}  // namespace dravin
