/*
 * Plays the agent's end of measurement links, so that tests can drive a probe over real sockets.
 * For a link that LoopbackAgent reports, OnEstablished builds an AgentPeerState with its own UDP
 * multiplexer and TCP acceptor, queues an AgentPeer for NextPeer and starts Run. Run's read loop
 * answers clock requests, acknowledges chunks and matches replies to Request's promises by id;
 * when it ends, the listeners stop before the pools under them go. The stream, the write queue and
 * the pending requests belong to the agent's thread, which test threads reach by posting; results
 * and switches are shared under Mutex and signalled through Changed.
 */
#include "support/measurement_agent.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "dravin/core/task_handle.hpp"
#include "support/capture_sink.hpp"
#include "support/capturing_log.hpp"
#include "support/loopback_data_acceptor.hpp"
#include "support/loopback_udp.hpp"
#include "varnel/measurement/catalog/block_catalog.hpp"
#include "varnel/measurement/model/block_env.hpp"
#include "varnel/measurement/model/block_specs.hpp"
#include "varnel/measurement/tcp/connect_dialer.hpp"
#include "varnel/measurement/model/data_session.hpp"
#include "varnel/measurement/model/running_block.hpp"
#include "varnel/measurement/tcp/tcp_bulk_listener.hpp"
#include "varnel/measurement/tcp/tcp_echo_listener.hpp"
#include "varnel/measurement/udp/udp_echo_blocks.hpp"
#include "varnel/measurement/udp/udp_train_blocks.hpp"

namespace varnel::testing {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace {

// Completions hand back their error code as a value instead of throwing, which is why the loops
// below test ec.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Bound on a frame's length field, checked before a payload of that size is allocated.
constexpr std::uint32_t kMaxFrame = 16 * 1024 * 1024;
// One channel byte followed by the 16 bytes of the chunk id.
constexpr std::size_t kOutboxHeader = 17;

// The agent's side of every kind, by the kind's id. The agent runs the
// listeners whether or not the probe's catalogue has wired the kind yet.
BlockFactory ListenerOf(const std::string& kind) {
  if (kind == "udp_echo") return &MakeBlock<UdpEchoListener>;
  if (kind == "udp_train") return &MakeBlock<TrainListener>;
  if (kind == "tcp_echo") return &MakeBlock<TcpEchoListener, true>;
  if (kind == "tcp_bulk") return &MakeBlock<TcpBulkListener>;
  if (kind == "connect") return &MakeBlock<IdleListener>;
  // The same listener type as tcp_echo, with its template flag off.
  if (kind == "hold") return &MakeBlock<TcpEchoListener, false>;
  // StartListener then starts nothing, but the request naming the kind still goes to the probe, so
  // a test can send kinds that do not exist.
  return nullptr;
}

bool UsesUdp(const std::string& kind) { return kind == "udp_echo" || kind == "udp_train"; }

// Lower-case hex with dashes before bytes 4, 6, 8 and 10, so 16 bytes come out as groups of
// 8-4-4-4-12 digits.
std::string UuidText(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

Bytes TextFrame(const json::value& message) {
  return dravin::testing::AgentWire::TextFrame(json::serialize(message));
}

}  // namespace

namespace detail {

// Everything that belongs to one link. Coroutines and posted handlers hold it by shared_ptr, so it
// outlives the test's handle while any of them is still to run. Mutex and UdpMutex are not held
// together anywhere here; keep it so, because UdpMutex is held through blocking stops while the
// agent's thread needs Mutex for the frames it reads.
struct AgentPeerState : std::enable_shared_from_this<AgentPeerState> {
  struct Listener {
    // Empty for a line task's listener, the test's id for a phase's; PushLineTasks and Abort
    // choose what to stop by it.
    std::string Test;
    std::shared_ptr<RunningBlock> Running;
  };

  // --- set before the link runs, then read-only -------------------------------------
  std::unique_ptr<TlsStream> Stream;
  // Kept apart from Stream so that work can still be posted once the stream has been reset.
  asio::any_io_executor Executor;
  // Source of the clock answers; when empty, the host's monotonic clock is used.
  std::function<std::int64_t()> MonoUs;
  std::shared_ptr<DataSession> Data;
  // Its pool runs the listener blocks; reset once the link is over.
  std::mutex UdpMutex;
  std::unique_ptr<LoopbackUdpMux> Udp;
  std::unique_ptr<LoopbackDataAcceptor> Tcp;
  std::uint16_t UdpPort = 0;
  std::uint16_t TcpPort = 0;
  std::shared_ptr<const BlockEnv> Blocks;
  std::shared_ptr<CaptureSink> Sink = std::make_shared<CaptureSink>();
  std::shared_ptr<dravin::testing::CapturingLog> Log = std::make_shared<dravin::testing::CapturingLog>();

  // --- the agent's thread only ------------------------------------------------------------
  std::deque<Bytes> writes;
  // True while a WriteLoop is running or about to run.
  bool writing = false;
  // Raised before use, so the first request gets id 1 and 0 means that none was assigned.
  std::int64_t nextId = 0;
  std::map<std::int64_t, std::shared_ptr<std::promise<std::optional<json::object>>>> pending;

  // --- shared ---------------------------------------------------------------------------
  mutable std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<AgentChunk> chunks;
  std::vector<std::vector<std::string>> acks;
  std::size_t clockRequests = 0;
  bool answerClock = true;
  bool dropAcks = false;
  bool malformedAck = false;
  // Good for one cut: ReadLoop clears it when it picks the chunk.
  bool resetArmed = false;
  std::optional<std::string> cutChunk;
  // The link ends in three steps: linkOver refuses new requests, closing refuses new listeners,
  // and ended says that listeners, multiplexer and acceptor are gone.
  bool linkOver = false;
  bool closing = false;
  bool ended = false;
  std::map<std::uint32_t, Listener> listeners;

  // --- set before the link runs, then read-only ---------------------------------------
  std::vector<std::uint8_t> SessionKey;
  // --- any thread -------------------------------------------------------------------------
  std::atomic<std::uint16_t> advertisedUdpPort{0};

  template <class Change>
  void Update(Change change) {
    {
      // The change runs with Mutex held, so it must not lock Mutex or call Update itself.
      std::lock_guard lock(Mutex);
      change();
    }
    Changed.notify_all();
  }

  // --- writing, on the agent's thread ------------------------------------------------------------

  void Enqueue(Bytes frame) {
    writes.push_back(std::move(frame));
    // A stream takes one async_write at a time, so a running loop is left to pick the frame up.
    // The flag is set before the spawn, so a second Enqueue cannot start another loop before the
    // first gets going.
    if (writing) return;
    writing = true;
    asio::co_spawn(Executor, WriteLoop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<AgentPeerState> self) {
    while (!self->writes.empty()) {
      // Moved into the coroutine's frame, because the buffer has to stay valid until the write
      // completes.
      Bytes frame = std::move(self->writes.front());
      self->writes.pop_front();
      auto [ec, n] = co_await asio::async_write(*self->Stream, asio::buffer(frame), kUse);
      // Frames queued behind a failed write are dropped; the read side is what ends the link.
      if (ec) {
        self->writes.clear();
        break;
      }
    }
    // Nothing suspends between finding the queue empty and this line, so no frame can slip in and
    // be left without a loop.
    self->writing = false;
  }

  // --- reading, on the agent's thread ---------------------------------------------------------------

  static asio::awaitable<void> Run(std::shared_ptr<AgentPeerState> self) {
    try {
      co_await self->ReadLoop();
    } catch (...) {
      // A broken link ends the session like a closed one.
    }
    // Comes before TearDown so that tests blocked in Request get their empty answer without
    // waiting for the listeners to stop.
    self->EndLink();
    // Blocks the agent's thread while the listeners stop; other links wait.
    self->TearDown();
  }

  asio::awaitable<void> ReadLoop() {
    for (;;) {
      std::array<std::uint8_t, 5> header{};
      if (auto [ec, n] = co_await asio::async_read(*Stream, asio::buffer(header), kUse); ec) co_return;
      // Little-endian length of the payload alone, then the kind byte: 05 01 00 00 reads as 5 +
      // 256 = 261 bytes after the five of the header.
      const std::uint32_t length =
          header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
      if (length > kMaxFrame) co_return;
      bool cut = false;
      {
        std::lock_guard lock(Mutex);
        // Needs a binary frame longer than its header, so that the id can be read and part of the
        // body is left unread. Text frames leave the cut armed.
        cut = resetArmed && header[4] == dravin::testing::AgentWire::BinaryKind && length > kOutboxHeader;
        if (cut) resetArmed = false;
      }
      // For a cut, the header and half of the body: a frame of 117 bytes is read up to 17 + 50 =
      // 67, and the other 50 are left when the connection is reset.
      Bytes payload(cut ? kOutboxHeader + (length - kOutboxHeader) / 2 : length);
      if (auto [ec, n] = co_await asio::async_read(*Stream, asio::buffer(payload), kUse); ec) co_return;
      if (cut) {
        const std::string id = UuidText(std::span(payload).subspan(1, 16));
        // Published before the reset, so that a test that sees the link fail finds the id already
        // there. The cut chunk is neither acknowledged nor added to chunks.
        Update([&] { cutChunk = id; });
        AbortLink();
        co_return;
      }
      if (header[4] == dravin::testing::AgentWire::BinaryKind) {
        OnBinary(payload);
      } else if (header[4] == dravin::testing::AgentWire::TextKind) {
        OnText(std::string(payload.begin(), payload.end()));
      }
    }
  }

  void OnText(const std::string& text) {
    json::value parsed;
    try {
      parsed = json::parse(text);
    } catch (const std::exception&) {
      return;
    }
    if (!parsed.is_object()) return;
    json::object& message = parsed.as_object();
    const json::value* id = message.if_contains("id");
    const json::value* method = message.if_contains("method");
    // A method marks a request from the probe; a message without one is taken as the reply to a
    // request of ours.
    if (method != nullptr && method->is_string()) {
      if (id == nullptr || id->is_null()) return;  // the probe sends the agent no notifications
      if (method->as_string() == "varnel.clock") {
        bool answer = false;
        // Counts the request and reads the switch in one step, so requests left unanswered on
        // purpose are counted too.
        Update([&] {
          ++clockRequests;
          answer = answerClock;
        });
        if (!answer) return;
        const std::int64_t now = MonoUs ? MonoUs() : MonoClock::HostNowUs();
        Enqueue(TextFrame(json::object{{"jsonrpc", "2.0"}, {"id", *id}, {"result", {{"agent_mono_us", now}}}}));
      } else {
        // An unknown method gets an error reply rather than silence, so the probe need not wait
        // for its own timeout.
        Enqueue(TextFrame(json::object{
            {"jsonrpc", "2.0"},
            {"id", *id},
            {"error", {{"code", -32601}, {"message", "unknown method"}, {"data", {{"code", "dravin_unsupported"}}}}}}));
      }
      return;
    }
    // The ids given out here are integers, so a reply with another kind of id matches nothing.
    if (id == nullptr || !id->is_int64()) return;
    const auto found = pending.find(id->as_int64());
    if (found == pending.end()) return;
    // The whole message goes to the caller, an "error" member included. Erasing the entry next
    // keeps the promise from being set twice, which would throw; a second or late reply finds no
    // entry and is ignored.
    found->second->set_value(std::move(message));
    pending.erase(found);
  }

  void OnBinary(const Bytes& payload) {
    // Too short to hold an id, so there is nothing to acknowledge or record. A payload of exactly
    // 17 bytes goes on with an empty body.
    if (payload.size() < kOutboxHeader) return;
    AgentChunk chunk;
    chunk.Channel = payload[0];
    chunk.Id = UuidText(std::span(payload).subspan(1, 16));
    try {
      chunk.Chunk = DecodeFrame(std::span(payload).subspan(kOutboxHeader));
    } catch (const std::exception& e) {
      // A chunk that does not decode is still acknowledged and recorded, with the reason kept for
      // the test to read.
      chunk.DecodeError = e.what();
    }
    bool drop = false;
    bool malformed = false;
    Update([&] {
      drop = dropAcks;
      malformed = malformedAck;
    });
    std::vector<std::string> ids;
    // The bad id goes in front of the real one, so the probe has to get past it to find the valid
    // acknowledgement.
    if (malformed) ids.push_back("not-a-chunk-id");
    ids.push_back(chunk.Id);
    // The chunk counts as received only once its acknowledgement is on its
    // way, so that a test that waits for chunks may then wait for the
    // probe's window to drain.
    if (!drop) {
      json::array list;
      for (const auto& text : ids) list.emplace_back(text);
      Enqueue(TextFrame(
          json::object{{"jsonrpc", "2.0"}, {"method", "dravin.outbox.ack"}, {"params", {{"ids", std::move(list)}}}}));
    }
    Update([&] {
      chunks.push_back(std::move(chunk));
      // Recorded when the acknowledgement is queued, not when it has been written. With acks
      // dropped, the chunk is still recorded.
      if (!drop) acks.push_back(ids);
    });
  }

  void AbortLink() {
    if (!Stream) return;
    boost::system::error_code ignored;
    auto& socket = Stream->lowest_layer();
    // Lingering for zero seconds makes close() send a reset and discard unsent data, instead of an
    // orderly end.
    socket.set_option(tcp::socket::linger(true, 0), ignored);
    socket.close(ignored);
  }

  void CloseLink() {
    if (!Stream) return;
    boost::system::error_code ignored;
    // Ends the TCP connection without a TLS closing exchange. The read pending in ReadLoop then
    // fails, and that is what leads to EndLink and TearDown.
    Stream->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    Stream->lowest_layer().close(ignored);
  }

  void EndLink() {
    boost::system::error_code ignored;
    Stream->lowest_layer().close(ignored);
    // Request registers its promise on this same thread, so it either got in before and is
    // answered here, or runs later and sees linkOver.
    for (auto& [id, promise] : pending) promise->set_value(std::nullopt);
    pending.clear();
    Update([&] { linkOver = true; });
  }

  void TearDown() {
    std::map<std::uint32_t, Listener> running;
    // Setting closing and taking the listeners in one step leaves no gap: a listener is either in
    // the map and stopped below, or StartListener sees closing and stops it itself.
    Update([&] {
      closing = true;
      running.swap(listeners);
    });
    for (auto& [key, listener] : running) StopBlock(listener.Running);
    running.clear();
    {
      // The multiplexer's sockets live on the pool of the LoopbackUdpMux:
      // every holder of the multiplexer goes before that pool does.
      std::lock_guard lock(UdpMutex);
      Blocks.reset();
      Udp->Stop();
      Udp.reset();
    }
    // Goes after the blocks, which were given its responders.
    Tcp.reset();
    Data->Wipe();
    // Last of all, since WaitForEnd and the destructor of MeasurementAgent take it to mean that
    // nothing of the link still runs.
    Update([&] { ended = true; });
  }

  // --- listeners, on the test's thread ------------------------------------------------------------

  void StopBlock(const std::shared_ptr<RunningBlock>& running) {
    // Held for the whole blocking stop, so that TearDown cannot destroy the pool that StopAsync
    // runs on. Without Udp the pool has already gone and there is nothing to run the stop.
    std::lock_guard lock(UdpMutex);
    if (!Udp) return;
    try {
      dravin::RunBlocking(Udp->Executor(), running->StopAsync());
    } catch (...) {
      // A listener that failed shows in the probe's rows, not here.
    }
  }

  std::uint16_t PortFor(const std::string& kind) const {
    // TCP kinds get the acceptor's port. For UDP kinds an advertised port replaces the real one,
    // with 0 meaning none is set.
    if (!UsesUdp(kind)) return TcpPort;
    const std::uint16_t advertised = advertisedUdpPort.load();
    return advertised != 0 ? advertised : UdpPort;
  }

  // Starts the listener of `kind` under `key` unless one runs there.
  void StartListener(const std::string& kind, const json::object& params, std::uint32_t key, const std::string& test) {
    {
      std::lock_guard lock(Mutex);
      // A key that is in use keeps its listener, whatever the new kind or params.
      if (closing || listeners.contains(key)) return;
    }
    const BlockFactory factory = ListenerOf(kind);
    if (factory == nullptr) return;
    auto spec = BlockSpec::TryCreate(kind, params, key, PortFor(kind), FragmentScope{});
    // Params that make no valid spec start no listener, yet the caller still sends them, so a test
    // can see how the probe takes them.
    if (!spec) return;
    const std::string fingerprint = spec->Fingerprint();
    std::shared_ptr<RunningBlock> running;
    {
      // Keeps Udp and Blocks from being reset by TearDown while the block is built and started on
      // them.
      std::lock_guard lock(UdpMutex);
      if (!Udp) return;
      running = RunningBlock::Start(factory(Blocks, std::move(*spec)), fingerprint, Udp->Executor(),
                                    dravin::TimeProvider::System());
    }
    bool late = false;
    Update([&] {
      // TearDown may have begun since the first check. Looking again in the step that inserts the
      // listener keeps one from being added to a map that has already been emptied.
      late = closing;
      if (!late) listeners[key] = Listener{test, running};
    });
    if (late) StopBlock(running);
  }

  // Picks and erases under Mutex, then stops the blocks outside it, because a stop blocks. The
  // predicate runs with Mutex held and must not lock it.
  void StopListeners(const std::function<bool(std::uint32_t, const Listener&)>& which) {
    std::vector<std::shared_ptr<RunningBlock>> stopping;
    Update([&] {
      for (auto it = listeners.begin(); it != listeners.end();) {
        if (which(it->first, it->second)) {
          stopping.push_back(it->second.Running);
          it = listeners.erase(it);
        } else {
          ++it;
        }
      }
    });
    for (const auto& running : stopping) StopBlock(running);
  }
};

}  // namespace detail

using detail::AgentPeerState;

// --- the test's handle -------------------------------------------------------------------------------

AgentPeer::AgentPeer(std::shared_ptr<AgentPeerState> state) : state_(std::move(state)) {}

// Letting go of the handle does not end the link: Run and MeasurementAgent hold the state as well.
AgentPeer::~AgentPeer() = default;

// Blocks the calling thread until the reply, the end of the link or the timeout; the last two give
// an empty result. Not for use on the agent's thread, which has to deliver the reply being waited
// for.
std::optional<json::object> AgentPeer::Request(const std::string& method, json::value params, Timeout timeout) {
  auto promise = std::make_shared<std::promise<std::optional<json::object>>>();
  auto result = promise->get_future();
  // Shared by the two posted handlers: the first assigns the id on the agent's thread, and the
  // clean-up after a timeout, posted later, reads it there.
  auto id = std::make_shared<std::int64_t>(0);
  asio::post(state_->Executor, [state = state_, promise, method, params = std::move(params), id]() mutable {
    bool over = false;
    {
      std::lock_guard lock(state->Mutex);
      over = state->linkOver;
    }
    // EndLink has already emptied pending, so a promise added now would not be answered.
    if (over) {
      promise->set_value(std::nullopt);
      return;
    }
    *id = ++state->nextId;
    state->pending[*id] = promise;
    state->Enqueue(
        TextFrame(json::object{{"jsonrpc", "2.0"}, {"id", *id}, {"method", method}, {"params", std::move(params)}}));
  });
  if (result.wait_for(timeout) != std::future_status::ready) {
    asio::post(state_->Executor, [state = state_, id] {
      const auto found = state->pending.find(*id);
      // The reply came after all, or the link was over and the id is still 0, which is not used as
      // a key.
      if (found == state->pending.end()) return;
      found->second->set_value(std::nullopt);
      state->pending.erase(found);
    });
    return std::nullopt;
  }
  return result.get();
}

// True means that the link was up and the notification was handed over for writing, not that the
// probe got it.
bool AgentPeer::Notify(const std::string& method, json::value params) {
  {
    std::lock_guard lock(state_->Mutex);
    if (state_->linkOver) return false;
  }
  asio::post(state_->Executor, [state = state_, method, params = std::move(params)]() mutable {
    state->Enqueue(TextFrame(json::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}));
  });
  return true;
}

std::optional<json::object> AgentPeer::PushLineTasks(std::int64_t version, const std::vector<AgentTask>& tasks,
                                                     Timeout timeout) {
  json::array list;
  std::vector<std::uint32_t> keys;
  for (const AgentTask& task : tasks) {
    // Listeners start before the probe hears of the tasks, so its first traffic finds something to
    // answer it.
    state_->StartListener(task.Kind, task.Params, task.StreamId, "");
    keys.push_back(task.StreamId);
    list.push_back(json::object{{"id", task.Id},
                                {"kind", task.Kind},
                                {"params", task.Params},
                                {"stream_id", task.StreamId},
                                {"port", state_->PortFor(task.Kind)}});
  }
  json::object doc{{"version", version}, {"tasks", std::move(list)}};
  auto answer = Request("dravin.state.sync",
                        json::object{{"type", "line_task_set"}, {"version", version}, {"doc", std::move(doc)}}, timeout);
  // Old listeners stop after the answer, or after the time ran out, so the probe can leave them
  // first. With 1 and 2 running and tasks for 2 and 3, this starts 3, keeps 2 and stops 1.
  // Listeners of phases have a test id and are left alone.
  state_->StopListeners([&](std::uint32_t key, const AgentPeerState::Listener& listener) {
    return listener.Test.empty() && std::find(keys.begin(), keys.end(), key) == keys.end();
  });
  return answer;
}

std::optional<bool> AgentPeer::StartPhase(const std::string& testId, std::int32_t phase, const std::string& kind,
                                          json::object params, std::uint32_t streamId, Timeout timeout) {
  // Runs ahead of the request, as for line tasks, and goes on even if the probe refuses; EndPhase,
  // Abort or the end of the link stops it.
  state_->StartListener(kind, params, streamId, testId);
  auto answer = Request("varnel.test.phase",
                        json::object{{"test_id", testId},
                                     {"phase", phase},
                                     {"kind", kind},
                                     {"params", std::move(params)},
                                     {"stream_id", streamId},
                                     {"port", state_->PortFor(kind)}},
                        timeout);
  if (!answer) return std::nullopt;
  const json::value* result = answer->if_contains("result");
  // An error reply has no result object and counts as no answer. False is for a result whose
  // "accepted" is false, missing or not a boolean.
  if (result == nullptr || !result->is_object()) return std::nullopt;
  const json::value* accepted = result->as_object().if_contains("accepted");
  return accepted != nullptr && accepted->is_bool() && accepted->as_bool();
}

std::optional<std::int64_t> AgentPeer::EndPhase(const std::string& testId, std::int32_t phase, std::uint32_t streamId,
                                                std::int64_t sentCount, Timeout timeout) {
  auto answer = Request(
      "varnel.test.phase_end",
      json::object{{"test_id", testId}, {"phase", phase}, {"stream_id", streamId}, {"sent_count", sentCount}}, timeout);
  // Stops the listener once the probe has answered or the time ran out. The stream id alone
  // decides, whichever test started it.
  state_->StopListeners([&](std::uint32_t key, const AgentPeerState::Listener&) { return key == streamId; });
  if (!answer) return std::nullopt;
  const json::value* result = answer->if_contains("result");
  if (result == nullptr || !result->is_object()) return std::nullopt;
  const json::value* fragments = result->as_object().if_contains("fragments");
  if (fragments == nullptr) return 0;  // left out: its default
  // A count that is present but not an integer is told apart from one left out: empty here, 0
  // above.
  if (!fragments->is_int64()) return std::nullopt;
  return fragments->as_int64();
}

// Waits for no answer, and stops the test's listeners even when the link is already over. The id
// must not be empty, because an empty one matches the listeners of line tasks.
bool AgentPeer::Abort(const std::string& testId) {
  const bool sent = Notify("varnel.test.abort", json::object{{"test_id", testId}});
  state_->StopListeners([&](std::uint32_t, const AgentPeerState::Listener& listener) { return listener.Test == testId; });
  return sent;
}

std::vector<AgentChunk> AgentPeer::Chunks() const {
  std::lock_guard lock(state_->Mutex);
  return state_->chunks;
}

bool AgentPeer::WaitForChunks(std::size_t count, Timeout timeout) const {
  std::unique_lock lock(state_->Mutex);
  // Counts from the start of the link, not from the call. The end of the link does not cut the
  // wait short.
  return state_->Changed.wait_for(lock, timeout, [&] { return state_->chunks.size() >= count; });
}

std::size_t AgentPeer::ClockRequests() const {
  std::lock_guard lock(state_->Mutex);
  return state_->clockRequests;
}

bool AgentPeer::WaitForClockRequests(std::size_t count, Timeout timeout) const {
  std::unique_lock lock(state_->Mutex);
  return state_->Changed.wait_for(lock, timeout, [&] { return state_->clockRequests >= count; });
}

std::vector<std::vector<std::string>> AgentPeer::AcksSent() const {
  std::lock_guard lock(state_->Mutex);
  return state_->acks;
}

void AgentPeer::SetAnswerClock(bool answer) {
  // Applies to this link from the next clock request on; the agent's options set just the starting
  // value.
  state_->Update([&] { state_->answerClock = answer; });
}

void AgentPeer::SetDropAcks(bool drop) {
  state_->Update([&] { state_->dropAcks = drop; });
}

void AgentPeer::SetMalformedAckId(bool malformed) {
  state_->Update([&] { state_->malformedAck = malformed; });
}

void AgentPeer::ResetMidNextChunk() {
  state_->Update([&] { state_->resetArmed = true; });
}

std::optional<std::string> AgentPeer::CutChunkId() const {
  std::lock_guard lock(state_->Mutex);
  return state_->cutChunk;
}

void AgentPeer::Close() {
  // Posted because the socket belongs to the agent's thread; use WaitForEnd to know that the link
  // has gone.
  asio::post(state_->Executor, [state = state_] { state->CloseLink(); });
}

void AgentPeer::Reset() {
  asio::post(state_->Executor, [state = state_] { state->AbortLink(); });
}

bool AgentPeer::WaitForEnd(Timeout timeout) const {
  std::unique_lock lock(state_->Mutex);
  return state_->Changed.wait_for(lock, timeout, [&] { return state_->ended; });
}

std::uint16_t AgentPeer::UdpPort() const { return state_->UdpPort; }
std::uint16_t AgentPeer::TcpPort() const { return state_->TcpPort; }
std::uint64_t AgentPeer::SessionId() const { return state_->Data->Id(); }

std::vector<std::uint8_t> AgentPeer::SessionKey() const { return state_->SessionKey; }

// Affects ports sent from now on, not tasks already pushed; 0 goes back to the real port.
void AgentPeer::AdvertiseUdpPort(std::uint16_t port) { state_->advertisedUdpPort = port; }

// --- the agent -------------------------------------------------------------------------------------

struct MeasurementAgent::Impl {
  explicit Impl(MeasurementAgentOptions opts) : options(std::move(opts)) {}

  void OnEstablished(dravin::testing::AgentLink link) {
    auto state = std::make_shared<AgentPeerState>();
    // Taken before the stream is moved out of the link on the next line.
    state->Executor = link.Stream->get_executor();
    state->Stream = std::move(link.Stream);
    state->MonoUs = options.MonoUs;
    {
      std::lock_guard lock(mutex);
      state->answerClock = options.AnswerClock;
      state->dropAcks = options.DropAcks;
      state->malformedAck = options.MalformedAckId;
    }
    state->Data = std::make_shared<DataSession>(link.Credentials.Key(), link.Credentials.SessionIdValue());
    // A copy of its own, so that the test can still read the key after TearDown has wiped Data.
    state->SessionKey.assign(link.Credentials.Key().begin(), link.Credentials.Key().end());

    LoopbackUdpMux::Options udp;
    udp.Address = options.Link.BindAddress;
    udp.LearnPeer = true;
    state->Udp = std::make_unique<LoopbackUdpMux>(state->Data, udp);
    state->UdpPort = state->Udp->EndPoint().port();

    LoopbackDataAcceptorOptions tcpOptions;
    tcpOptions.BindAddress = options.Link.BindAddress;
    std::array<std::uint8_t, 32> knock{};
    const auto knockKey = agent->KnockKey();
    // Copies 32 bytes whatever the source holds, so the key must be at least that long; the same
    // goes for the session key below.
    std::copy_n(knockKey.begin(), knock.size(), knock.begin());
    tcpOptions.KnockKey = knock;
    tcpOptions.Certificate = options.Link.Certificate;
    tcpOptions.AlsoPlain = options.DataAlsoPlain;
    tcpOptions.ThreadPerConnection = options.DataThreadPerConnection;
    std::copy_n(link.Credentials.Key().begin(), 32, tcpOptions.SessionKey.begin());
    tcpOptions.SessionId = link.Credentials.SessionIdValue();
    state->Tcp = std::make_unique<LoopbackDataAcceptor>(tcpOptions);
    state->TcpPort = state->Tcp->Port();

    auto blocks = std::make_shared<BlockEnv>();
    // A bare pointer: state->Log has to outlive the blocks, and TearDown drops Blocks while the
    // state still holds the log.
    blocks->Log = state->Log.get();
    // Captures the session alone, since holding the state here would make a cycle through
    // state->Blocks.
    blocks->CurrentSession = [data = state->Data] { return data; };
    blocks->Mux = state->Udp->MuxPtr();
    blocks->TcpResponders = state->Tcp->Responders();
    blocks->PeerAddress = state->Stream->lowest_layer().remote_endpoint().address();
    blocks->Sink = state->Sink;
    blocks->MaxMbps = options.MaxMbps;
    state->Blocks = std::move(blocks);

    {
      std::lock_guard lock(mutex);
      // Stays in this list after its link ends, until the agent is destroyed, which is why
      // LivePeers checks ended.
      peers.push_back(state);
      ready.push_back(std::make_shared<AgentPeer>(state));
    }
    changed.notify_all();
    // Started last, because the fields set above are read without a lock once the link runs.
    asio::co_spawn(state->Executor, AgentPeerState::Run(state), asio::detached);
  }

  MeasurementAgentOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::shared_ptr<AgentPeerState>> peers;
  std::deque<std::shared_ptr<AgentPeer>> ready;
  // Last: it goes first, and with it the thread that calls OnEstablished.
  std::unique_ptr<dravin::testing::LoopbackAgent> agent;
};

MeasurementAgent::MeasurementAgent(MeasurementAgentOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  dravin::testing::LoopbackAgentOptions link = impl_->options.Link;
  // Replaces any handler given in the options. The bare pointer is good because Impl destroys the
  // agent before its other members.
  link.OnEstablished = [impl = impl_.get()](dravin::testing::AgentLink established) {
    impl->OnEstablished(std::move(established));
  };
  impl_->agent = std::make_unique<dravin::testing::LoopbackAgent>(std::move(link));
}

MeasurementAgent::~MeasurementAgent() {
  std::vector<std::shared_ptr<AgentPeerState>> peers;
  {
    std::lock_guard lock(impl_->mutex);
    // Copied so that the mutex is free during the waits below; OnEstablished may need it on the
    // agent's thread.
    peers = impl_->peers;
  }
  // Every link is told to close before the first wait begins, and each is then waited for up to
  // kFixtureWait.
  for (const auto& peer : peers) asio::post(peer->Executor, [peer] { peer->CloseLink(); });
  for (const auto& peer : peers) {
    std::unique_lock lock(peer->Mutex);
    peer->Changed.wait_for(lock, dravin::testing::kFixtureWait, [&] { return peer->ended; });
  }
  // The streams belong to the agent's io_context: they go on its thread,
  // after the completions of their closed operations, and before it does.
  for (const auto& peer : peers) asio::post(peer->Executor, [peer] { peer->Stream.reset(); });
  peers.clear();
  impl_->agent.reset();
  std::lock_guard lock(impl_->mutex);
  impl_->peers.clear();
  impl_->ready.clear();
}

std::uint16_t MeasurementAgent::Port() const noexcept { return impl_->agent->Port(); }

const dravin::testing::CertBytes& MeasurementAgent::Spki() const noexcept { return impl_->agent->Spki(); }

// Hands out each link once, in the order they were established; null when none came in time.
std::shared_ptr<AgentPeer> MeasurementAgent::NextPeer(Timeout timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->ready.empty(); })) return nullptr;
  auto peer = std::move(impl_->ready.front());
  impl_->ready.pop_front();
  return peer;
}

std::size_t MeasurementAgent::LivePeers() const {
  std::vector<std::shared_ptr<AgentPeerState>> peers;
  {
    std::lock_guard lock(impl_->mutex);
    peers = impl_->peers;
  }
  std::size_t live = 0;
  // Works on a copy, so that the agent's mutex and a peer's are not held together. A link counts
  // as live until its teardown is complete, whether or not a test has taken it.
  for (const auto& peer : peers) {
    std::lock_guard lock(peer->Mutex);
    if (!peer->ended) ++live;
  }
  return live;
}

bool MeasurementAgent::WaitForNoLivePeers(Timeout timeout) const {
  // Peers signal their end on their own condition variables, so there is no single one to wait on
  // and the count is taken afresh. With no links at all it is zero from the start.
  return WaitUntil([this] { return LivePeers() == 0; }, timeout);
}

std::vector<std::uint8_t> MeasurementAgent::KnockKey() const { return impl_->agent->KnockKey(); }

std::optional<dravin::testing::AgentHandshake> MeasurementAgent::NextHandshake(Timeout timeout) {
  return impl_->agent->NextHandshake(timeout);
}

}  // namespace varnel::testing
