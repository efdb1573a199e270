#pragma once
// A node's server link running on a worker pool against the loopback
// panel, under the manual clock. The test plays the panel from its own
// thread; time moves only when the test advances it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "dravin/link/dravin_link.hpp"
#include "dravin/rpc/method_table.hpp"
#include "link/link_test_helpers.hpp"
#include "link/pinned_server_verifier.hpp"
#include "support/capturing_log.hpp"
#include "support/loopback_panel.hpp"
#include "support/manual_time_provider.hpp"

namespace dravin::testing {

// Connects like the default connector, trusting the test CA as well.
inline DravinLink::WebSocketConnector TrustingTestCa() {
  return [](boost::asio::any_io_executor executor, WebSocketEndpoint endpoint,
            StopToken stop) -> boost::asio::awaitable<std::unique_ptr<ClientWebSocket>> {
    WebSocketConnectOptions options;
    options.ExtraTrustedCaPem = LoopbackPanel::TrustedCaPem();
    std::unique_ptr<ClientWebSocket> socket = co_await ClientWebSocket::ConnectAsync(executor, endpoint, stop, options);
    co_return socket;
  };
}

class ServerLinkFixture : public ::testing::Test {
 protected:
  void TearDown() override { StopLink(); }

  std::vector<std::uint8_t> NodeSpki() const { return {nodeKey_.Spki().begin(), nodeKey_.Spki().end()}; }

  // The options of a node whose operator set pins `serverKey_` (or
  // nothing), with jitter-free back-off: every delay is half its base.
  DravinLinkOptions Options(const LoopbackPanel& panel, bool pinned = false) {
    return Options(panel.Address("/console?site=lab"), pinned);
  }
  DravinLinkOptions Options(std::string server, bool pinned = false) {
    DravinLinkOptions options;
    options.Server = std::move(server);
    options.Identity = &nodeKey_;
    options.NodeId = NodeId("prb-test-1");
    options.NodeVersion = "0.3.2";
    options.Capabilities = {"varnel.v1"};
    options.Backoff = Backoff(std::nullopt, std::nullopt, [] { return 0u; });
    if (pinned) {
      options.ServerVerifier = std::make_shared<PinnedServerVerifier>(
          std::vector<std::vector<std::uint8_t>>{{serverKey_.Spki().begin(), serverKey_.Spki().end()}});
    }
    return options;
  }

  ChallengeScript Pinned() const {
    ChallengeScript script;
    script.ServerKey = &serverKey_;
    return script;
  }

  void StartLink(DravinLinkOptions options, std::vector<std::shared_ptr<IStateHandler>> handlers = {},
                 DravinLink::WebSocketConnector connector = TrustingTestCa()) {
    auto router = std::make_shared<DravinLink::Router>(RpcSide::Node, DravinMethods::Table(), "probe");
    link_ = std::make_unique<DravinLink>(std::move(options), router, std::move(handlers), outbox_, time_, log_,
                                         std::move(connector));
    link_->Disconnected = [this](const std::string& reason) {
      std::lock_guard lock(mutex_);
      disconnects_.push_back(reason);
    };
    link_->Connected = [this](std::shared_ptr<DravinLink::Session>, StopToken) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mutex_);
      ++connects_;
      co_return;
    };
    run_ = Spawn(pool_.Executor(), link_->RunAsync(stop_.Token()));
  }

  void StopLink() {
    if (!link_) return;
    stop_.RequestStop();
    EXPECT_TRUE(run_.WaitFor(kFixtureWait)) << "the link did not stop";
  }

  // True once the link has ended by itself.
  bool LinkEnded() { return run_.WaitFor(kFixtureWait); }

  std::size_t LogCount(const std::string& message) const { return log_.Count(message); }
  bool WaitForLog(const std::string& message, std::size_t count = 1) {
    return Eventually([&] { return log_.Count(message) >= count; });
  }
  std::optional<std::string> LastField(const std::string& message, const std::string& field) const {
    const auto entries = log_.WithMessage(message);
    if (entries.empty()) return std::nullopt;
    return entries.back().Field(field);
  }

  std::vector<std::string> Disconnects() {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }
  int Connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }

  // Waits until the link sits in its back-off wait, then lets it pass.
  void PassBackoff(std::chrono::milliseconds delay) {
    ASSERT_TRUE(time_.WaitForPendingWaits(1));
    time_.Advance(delay);
  }

  CapturingLog log_;
  NodeIdentity nodeKey_ = NodeIdentity::Create();
  NodeIdentity serverKey_ = NodeIdentity::Create();
  // Declared before the pool: waits still parked resume into a live pool.
  ManualTimeProvider time_;
  WorkerPool pool_{3};
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>(Outbox::ServerLinkMaxBytes, Outbox::UnlimitedEntries);
  StopSource stop_;
  std::unique_ptr<DravinLink> link_;
  TaskHandle<void> run_;
  std::mutex mutex_;
  std::vector<std::string> disconnects_;
  int connects_ = 0;
};

}  // namespace dravin::testing
