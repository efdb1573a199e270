#pragma once
// Name lookups that keep their callers' limits.
//
// The platform's lookup (getaddrinfo) blocks and cannot be interrupted, and
// a name server that never answers holds it for as long as the resolver's
// own retries last, minutes with some settings. Asio's resolver runs every
// lookup of an io_context on one hidden thread and does not let go of a
// pending one when asked, so one silent lookup delays every later one and
// outlasts any deadline or stop.
//
// SystemNameResolver runs each lookup on a detached thread of its own and
// lets the caller go the moment its stop fires (a deadline is a stop too):
// the lookup is abandoned, its thread finishes on its own, and the result
// is dropped. What the thread writes is held by the thread itself, so an
// abandoned lookup touches no caller's memory, and nothing waits for such a
// thread at exit. Each resolver bounds how many of its lookups may be in the
// platform at once, abandoned ones included; a caller beyond the bound waits
// for a free place, still within its own stop. Give callers that must not
// wait for each other resolvers of their own.
//
//   auto endpoints = co_await resolver.ResolveAsync(NameQuery("panel.example", 443), deadline.Token());

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "dravin/core/stop_token.hpp"

namespace dravin {

// Which addresses a lookup asks for.
enum class NameFamily { Any, V4, V6 };

// What one lookup asks. It has a constructor, so that it is no aggregate:
// g++ 12 destroys an aggregate built as a temporary inside a co_await
// expression twice.
struct NameQuery {
  NameQuery() = default;
  NameQuery(std::string host, std::uint16_t port, NameFamily family = NameFamily::Any)
      : Host(std::move(host)), Port(port), Family(family) {}

  // A host name or an address literal.
  std::string Host;
  // Set on every returned end point (0 when the caller wants addresses only).
  std::uint16_t Port = 0;
  NameFamily Family = NameFamily::Any;
};

class INameResolver {
 public:
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

  virtual ~INameResolver() = default;

  // The TCP end points of the query, in the platform's order. A lookup
  // that fails ends with boost::system::system_error carrying the
  // platform's code in Asio's terms (host_not_found, ...). A stop of
  // `stop`, before or during the lookup, ends the call at once with
  // OperationCanceledException, whatever the platform is still doing.
  virtual boost::asio::awaitable<Endpoints> ResolveAsync(NameQuery query, StopToken stop) = 0;
};

class SystemNameResolver final : public INameResolver {
 public:
  // How many lookups of one resolver may be in the platform at once.
  static constexpr std::int32_t DefaultMaxLookups = 16;

  // The blocking lookup itself, run on the lookup's own thread: the
  // platform's code and the end points. The default is PlatformLookup;
  // tests give one that blocks until told.
  using Lookup = std::function<std::pair<boost::system::error_code, Endpoints>(const NameQuery& query)>;

  // ArgumentOutOfRangeException unless maxLookups > 0.
  explicit SystemNameResolver(std::int32_t maxLookups = DefaultMaxLookups, Lookup lookup = {});
  SystemNameResolver(const SystemNameResolver&) = delete;
  SystemNameResolver& operator=(const SystemNameResolver&) = delete;

  // Lookups already running may outlive the resolver; their callers are
  // unaffected.
  boost::asio::awaitable<Endpoints> ResolveAsync(NameQuery query, StopToken stop) override;

  // Lookups whose thread is still in the platform, abandoned ones included.
  std::int32_t Running() const;

  // getaddrinfo for TCP, the port as a number, the family as asked.
  static std::pair<boost::system::error_code, Endpoints> PlatformLookup(const NameQuery& query);

 private:
  struct Shared;
  static boost::asio::awaitable<Endpoints> RunAsync(std::shared_ptr<Shared> shared, NameQuery query, StopToken stop);

  std::shared_ptr<Shared> shared_;
};

}  // namespace dravin
