#pragma once
// How the probe application starts its connection to one agent over one IP
// version: a factory makes the connection for an entry of the agent list,
// and the application runs it on a stop signal of its own until the agent
// leaves the list or changes.
//
// The environment comes as a shared pointer that owns everything it refers
// to (the TLS identity, the directory, the clock): a connection keeps it for
// as long as it runs, so one that outlives its stop limit never touches
// released memory.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/stop_token.hpp"
#include "varnel/probe/agents_cache.hpp"
#include "varnel/probe/connection_env.hpp"

namespace varnel {

class IAgentConnection {
 public:
  virtual ~IAgentConnection() = default;
  // The entry of the agent list this connection was made for.
  virtual const KnownAgent& Agent() const noexcept = 0;
  // Keeps the connection (reconnecting as needed) until `stop` fires, then
  // tears it down and completes.
  virtual boost::asio::awaitable<void> RunAsync(dravin::StopToken stop) = 0;
};

using AgentConnectionFactory =
    std::function<std::shared_ptr<IAgentConnection>(std::shared_ptr<const ConnectionEnv> env, KnownAgent agent)>;

// The factory the application uses when it is given none: the agent
// connection (agent_connection.hpp), which dials the agent and keeps its
// session until its stop.
AgentConnectionFactory DefaultAgentConnectionFactory();

}  // namespace varnel
