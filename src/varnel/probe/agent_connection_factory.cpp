#include "varnel/probe/agent_connection_factory.hpp"

#include <utility>

#include "dravin/core/async_event.hpp"

namespace varnel {

namespace {

// Stands where the agent connection will: holds its entry and the shared
// environment, dials nothing and waits for its stop.
class WaitingAgentConnection final : public IAgentConnection {
 public:
  WaitingAgentConnection(std::shared_ptr<const ConnectionEnv> env, KnownAgent agent)
      : env_(std::move(env)), agent_(std::move(agent)) {}

  const KnownAgent& Agent() const noexcept override { return agent_; }

  boost::asio::awaitable<void> RunAsync(dravin::StopToken stop) override { co_await dravin::WaitForStopAsync(stop); }

 private:
  std::shared_ptr<const ConnectionEnv> env_;
  KnownAgent agent_;
};

}  // namespace

AgentConnectionFactory DefaultAgentConnectionFactory() {
  return [](std::shared_ptr<const ConnectionEnv> env, KnownAgent agent) -> std::shared_ptr<IAgentConnection> {
    return std::make_shared<WaitingAgentConnection>(std::move(env), std::move(agent));
  };
}

}  // namespace varnel
