// Sealed notifications over a loopback wss link: the node's server link,
// key agreement with the loopback panel, each notification sealed by the
// node and opened by the panel. Beside it, the link cipher alone.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "dravin/identity/ephemeral_key.hpp"
#include "dravin/identity/link_cipher.hpp"
#include "dravin/link/dravin_link.hpp"
#include "dravin/rpc/dravin_rpc_context.hpp"
#include "dravin/rpc/method_table.hpp"
#include "dravin/identity/server_signature.hpp"
#include "support/loopback_panel.hpp"

namespace {

using namespace dravin;
using testing::LoopbackPanel;

constexpr int kBatch = 32;

// Accepts signatures made by one server key only. It owns its copy of the SPKI bytes, so it can
// outlive the key object they were read from.
class OneServerKey final : public IServerVerifier {
 public:
  explicit OneServerKey(std::vector<std::uint8_t> spki) : spki_(std::move(spki)) {}
  bool HasKeys() const override { return true; }
  bool Verify(std::string_view context, std::span<const std::uint8_t> payload,
              std::span<const std::uint8_t> signature) const override {
    return ServerSignature::Verify(spki_, context, payload, signature);
  }

 private:
  std::vector<std::uint8_t> spki_;
};

// A node linked to the panel over wss with the cipher installed.
struct SealedLink {
  // Returns only when the link is up and sealed, and throws otherwise, so the benchmark can use
  // link, session and connection without checking them.
  SealedLink() : panel(Tls()) {
    DravinLinkOptions options;
    options.Server = panel.Address("/");
    // A borrowed pointer: nodeKey is declared before link and is therefore destroyed after it.
    // Keep that order when adding members.
    options.Identity = &nodeKey;
    options.NodeId = NodeId("prb-bench");
    // The batches use the heartbeat method too, and the receiving loop just counts frames. A
    // heartbeat sent by the link's own timer would be taken for one of the batch, so the interval
    // is far longer than a run.
    options.HeartbeatInterval = std::chrono::hours(1);
    options.ServerVerifier =
        std::make_shared<OneServerKey>(std::vector<std::uint8_t>(serverKey.Spki().begin(), serverKey.Spki().end()));
    auto router = std::make_shared<DravinLink::Router>(RpcSide::Node, DravinMethods::Table(), "probe");
    DravinLink::WebSocketConnector connector = [](boost::asio::any_io_executor executor, WebSocketEndpoint endpoint,
                                                  StopToken stop)
        -> boost::asio::awaitable<std::unique_ptr<ClientWebSocket>> {
      WebSocketConnectOptions connectOptions;
      // The loopback panel's certificate comes from a test CA, which has to be added to the
      // trusted ones for the TLS connection to succeed.
      connectOptions.ExtraTrustedCaPem = LoopbackPanel::TrustedCaPem();
      std::unique_ptr<ClientWebSocket> socket =
          co_await ClientWebSocket::ConnectAsync(executor, endpoint, stop, connectOptions);
      co_return socket;
    };
    link = std::make_unique<DravinLink>(options, router, std::vector<std::shared_ptr<IStateHandler>>{},
                                        std::make_shared<Outbox>(Outbox::ServerLinkMaxBytes, Outbox::UnlimitedEntries),
                                        TimeProvider::System(), NullNodeLog::Instance(), connector);
    // The node's side runs on the pool while this thread plays the panel: it accepts the
    // connection and answers the handshake. RunAsync has to be started first, or Accept would have
    // no connection to take.
    run = Spawn(pool.Executor(), link->RunAsync(stop.Token()));
    connection = panel.Accept();
    testing::ChallengeScript script;
    script.ServerKey = &serverKey;
    const std::vector<std::uint8_t> nodeSpki(nodeKey.Spki().begin(), nodeKey.Spki().end());
    if (!connection || !connection->Handshake(nodeSpki, script)) throw std::runtime_error("no link to the panel");
    // The node publishes its session from a pool thread, possibly after the panel's half of the
    // handshake has returned. Polls up to 5000 times with 1 ms sleeps, so it gives up after 5 s or
    // a little more.
    for (int i = 0; i < 5000 && !link->CurrentSession(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    session = link->CurrentSession();
    if (!session || !link->Encrypted()) throw std::runtime_error("the link did not come up sealed");
  }
  // Drops the session, asks the link to stop and gives RunAsync up to 5 s to end, all before the
  // members that the coroutine uses are destroyed.
  ~SealedLink() {
    session.reset();
    stop.RequestStop();
    run.WaitFor(std::chrono::seconds(5));
  }

  static testing::LoopbackPanelOptions Tls() {
    testing::LoopbackPanelOptions options;
    options.Tls = true;
    return options;
  }

  NodeIdentity nodeKey = NodeIdentity::Create();
  NodeIdentity serverKey = NodeIdentity::Create();
  WorkerPool pool{2};
  LoopbackPanel panel;
  std::unique_ptr<DravinLink> link;
  std::shared_ptr<DravinLink::Session> session;
  std::shared_ptr<testing::PanelConnection> connection;
  StopSource stop;
  TaskHandle<void> run;
};

// Both parameters are taken by value, so the coroutine frame owns them and does not depend on the
// caller's variables. Each send is awaited before the next message is built.
boost::asio::awaitable<void> SendBatch(std::shared_ptr<DravinLink::Session> session, std::string extra) {
  for (int i = 0; i < kBatch; ++i) {
    HeartbeatParams params;
    params.Extra = boost::json::value(boost::json::string(extra));
    RpcMessage message =
        RpcMessage::Notification(std::string(DravinLink::HeartbeatMethod), params, DravinRpcContext::HeartbeatParams);
    co_await session->SendAsync(std::move(message), StopToken{});
  }
}

void BM_SealedNotificationsOverWss(benchmark::State& state) {
  const auto payloadBytes = static_cast<std::size_t>(state.range(0));
  SealedLink link;
  const std::string extra(payloadBytes, 'a');
  for (auto _ : state) {
    auto sending = Spawn(link.pool.Executor(), SendBatch(link.session, extra));
    for (int i = 0; i < kBatch; ++i) {
      // This thread receives while the pool sends. Exactly kBatch frames are expected each round,
      // and a missing or unsealed one ends the measurement with an error.
      auto frame = link.connection->ReceiveFrame();
      if (!frame || !frame->Sealed) {
        state.SkipWithError("a notification did not arrive sealed");
        break;
      }
    }
    // Waits for the coroutine to finish, so the sends of one round cannot run into the next.
    sending.Get();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Counts the payload text alone, not the JSON around it or the sealing: a round of 32 messages
  // of 1024 bytes counts as 32,768 bytes.
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(payloadBytes));
}
// Real time is used because sending happens on pool threads, which the CPU time of the benchmark
// thread does not include.
BENCHMARK(BM_SealedNotificationsOverWss)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LinkCipherSeal(benchmark::State& state) {
  const auto own = EphemeralKey::Create();
  const auto peer = EphemeralKey::Create();
  // The keys and the cipher are made before the loop, so key agreement is not part of the figure.
  auto cipher = LinkCipher::Create(own, peer.Spki(), "bench-nonce");
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(cipher->Seal(0, payload));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LinkCipherSeal)->Arg(1024)->Arg(65536);

}  // namespace
