/*
 * Makes one unstarted AgentConnection per call, moving both arguments in; make_shared matters
 * because the class derives from enable_shared_from_this.
 */
#include "varnel/probe/agent_connection_factory.hpp"

#include <utility>

#include "varnel/probe/agent_connection.hpp"

namespace varnel {

AgentConnectionFactory DefaultAgentConnectionFactory() {
  return [](std::shared_ptr<const ConnectionEnv> env, KnownAgent agent) -> std::shared_ptr<IAgentConnection> {
    return std::make_shared<AgentConnection>(std::move(env), std::move(agent));
  };
}

}  // namespace varnel
