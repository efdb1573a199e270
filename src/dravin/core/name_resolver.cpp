/*
 * Turns a blocking platform lookup into an awaitable call by handing it to a detached thread. A
 * call first takes a place from a semaphore, then starts the thread and waits on an event in a
 * Pending record that both sides own. The thread runs the lookup, stores the outcome under the
 * record's mutex, sets the event and gives the place back. The semaphore and the lookup function
 * sit in a Shared block that each running call and thread keeps alive, so neither refers to the
 * resolver itself.
 */
#include "dravin/core/name_resolver.hpp"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "dravin/core/async_event.hpp"
#include "dravin/core/async_semaphore.hpp"
#include "dravin/core/errors.hpp"

namespace dravin {

namespace {

namespace asio = boost::asio;

// savedErrno counts only for EAI_SYSTEM, where getaddrinfo leaves the real cause in errno.
boost::system::error_code LookupError(int code, int savedErrno) {
  switch (code) {
    case 0:
      return {};
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    // Compiled only where its value differs from EAI_NONAME, since two case labels with one value
    // do not compile.
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SYSTEM:
      return {savedErrno, boost::system::system_category()};
    default:
      return asio::error::no_recovery;
  }
}

int FamilyOf(NameFamily family) noexcept {
  switch (family) {
    case NameFamily::V4:
      return AF_INET;
    case NameFamily::V6:
      return AF_INET6;
    case NameFamily::Any:
      break;
  }
  return AF_UNSPEC;
}

// One lookup's outcome, shared by its thread and its caller: whichever
// lets go last frees it.
struct Pending {
  std::mutex Mutex;
  boost::system::error_code Error;
  INameResolver::Endpoints Endpoints;
  AsyncEvent Done;
};

}  // namespace

struct SystemNameResolver::Shared {
  Shared(std::int32_t maxLookups, Lookup lookup)
      : MaxLookups(maxLookups), Places(maxLookups, maxLookups), Run(std::move(lookup)) {}

  const std::int32_t MaxLookups;
  // One per lookup in the platform; given back by the lookup's thread.
  AsyncSemaphore Places;
  const Lookup Run;
};

SystemNameResolver::SystemNameResolver(std::int32_t maxLookups, Lookup lookup) {
  if (maxLookups <= 0) throw ArgumentOutOfRangeException("a name resolver needs room for at least one lookup");
  // An empty std::function would throw when called, so it is replaced before it is stored as
  // const.
  if (!lookup) lookup = &SystemNameResolver::PlatformLookup;
  shared_ = std::make_shared<Shared>(maxLookups, std::move(lookup));
}

boost::asio::awaitable<INameResolver::Endpoints> SystemNameResolver::ResolveAsync(NameQuery query, StopToken stop) {
  // Not a coroutine: the lookup holds the shared part, not the resolver.
  return RunAsync(shared_, std::move(query), std::move(stop));
}

boost::asio::awaitable<INameResolver::Endpoints> SystemNameResolver::RunAsync(std::shared_ptr<Shared> shared,
                                                                              NameQuery query, StopToken stop) {
  stop.ThrowIfStopRequested();
  // The place is taken before the thread exists, so a caller stopped while queueing here has
  // started nothing.
  co_await shared->Places.WaitAsync(stop);
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([shared, pending, query = std::move(query)] {
      ::pthread_setname_np(::pthread_self(), "name-lookup");
      std::pair<boost::system::error_code, Endpoints> outcome;
      try {
        // An exception that left the thread's function would end the process, so it becomes an
        // error code for the caller.
        outcome = shared->Run(query);
      } catch (...) {
        outcome.first = asio::error::no_recovery;
      }
      {
        std::lock_guard lock(pending->Mutex);
        pending->Error = outcome.first;
        pending->Endpoints = std::move(outcome.second);
      }
      // Nobody may be waiting any more: then this only marks the event.
      pending->Done.Set();
      shared->Places.Release();
    }).detach();
  } catch (const std::system_error& e) {
    // The thread never started, so its own Release will not run and the place is returned here.
    shared->Places.Release();
    throw boost::system::system_error(boost::system::error_code(e.code().value(), boost::system::system_category()));
  }
  // Awaited without the mutex, which the thread needs to store its outcome. A stop throws from
  // here and leaves the record to the thread.
  co_await pending->Done.WaitAsync(stop);
  std::lock_guard lock(pending->Mutex);
  if (pending->Error) throw boost::system::system_error(pending->Error);
  co_return std::move(pending->Endpoints);
}

std::int32_t SystemNameResolver::Running() const {
  // Places taken are the total less those free: with 16 places and 13 free, 3 are running.
  return shared_->MaxLookups - shared_->Places.CurrentCount();
}

std::pair<boost::system::error_code, INameResolver::Endpoints> SystemNameResolver::PlatformLookup(
    const NameQuery& query) {
  addrinfo hints{};
  hints.ai_family = FamilyOf(query.Family);
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(query.Port);
  addrinfo* found = nullptr;
  // An empty host is passed as null, which without AI_PASSIVE yields the loopback addresses.
  const int code = ::getaddrinfo(query.Host.empty() ? nullptr : query.Host.c_str(), service.c_str(), &hints, &found);
  // Read at once, before another library call can change errno.
  const int savedErrno = errno;
  std::pair<boost::system::error_code, Endpoints> outcome;
  outcome.first = LookupError(code, savedErrno);
  if (code != 0) return outcome;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    boost::asio::ip::tcp::endpoint endpoint;
    // Keeps the copy below within the endpoint's own storage.
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    outcome.second.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  // A lookup that succeeds but leaves no IPv4 or IPv6 entry is reported as an error, not as an
  // empty list.
  if (outcome.second.empty()) outcome.first = asio::error::host_not_found;
  return outcome;
}

}  // namespace dravin
