// The receive path of the UDP multiplexer, per core: a socket filled with
// queued datagrams is drained (1) by a bare recvfrom loop, (2) through the
// dispatcher's checks without the tag, (3) through UdpMux::Dispatch with
// the tag verified; and the cost of a tag with 1 and 16 sessions tagging in
// turn on one thread, and on several threads at once.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "dravin/core/node_log.hpp"
#include "varnel/measurement/udp/udp_mux.hpp"

namespace {

namespace ip = boost::asio::ip;
using namespace varnel;

// Times the receive path and the tag functions apart from the rest of the program. The receive
// variants share one rig: it queues a round of datagrams on a loopback socket while the clock is
// paused, then the timed loop drains them through as many of the dispatcher's steps as the variant
// covers, so the differences between variants give the cost of those steps. The tag benchmarks use
// no sockets and go round a set of keys, so that 1 key against 16 shows what changing keys costs.
constexpr std::uint64_t kSession = 42;
constexpr std::uint32_t kKey = 7;
// Queued per round: what a 4 MiB receive buffer holds of the largest kind.
constexpr int kQueued = 1000;

// Different seeds give different keys. The cast keeps the low eight bits: with seed 3, byte 31 is
// 344 - 256 = 88.
std::array<std::uint8_t, 32> KeyBytes(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 11 + seed);
  return bytes;
}

int LoopbackSocket(std::size_t buffer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int bytes = static_cast<int>(buffer);
  // The FORCE option may exceed the system's limit but needs the CAP_NET_ADMIN capability; without
  // it the plain option is used, which the limit caps. With too small a buffer a round does not
  // fit, and BM_Receive reports an error.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  // The port stays 0, so the kernel picks one; the rig reads it back with getsockname.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// One receiving socket, one sending socket and a multiplexer whose
// dispatcher serves the receiver's datagrams.
struct ReceiveRig {
  explicit ReceiveRig(std::size_t size)
      : session(std::make_shared<DataSession>(KeyBytes(3), kSession)),
        sessions(std::make_shared<SingleSession>(session)),
        mux(std::make_shared<UdpMux>(sessions, nullptr, MonoClock(),
                                     std::make_shared<DataPlaneCounters>(), dravin::NullNodeLog::Instance(),
                                     ip::make_address("127.0.0.1"))),
        receiver(LoopbackSocket(UdpMux::SocketBufferBytes)),
        sender(LoopbackSocket(1 << 16)),
        datagram(size) {
    // Session id and key match the session and the handler of this rig, so both lookups succeed.
    // The datagram is tagged once and sent again for every round, which keeps sealing out of the
    // figures.
    UdpHeader header;
    header.Type = UdpWire::TypeEchoReply;
    header.SessionId = kSession;
    header.Key = static_cast<std::int32_t>(kKey);
    UdpWire::Write(datagram, header, session->Key());
    // The handler captures this, so the rig must stay at its address while registered.
    registration = mux->Handlers().Register(kKey, [this](UdpDelivery& d) { handled += d.Header.Seq + 1; });
    socklen_t length = sizeof target;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&target), &length);
    const int sendBuffer = 4 << 20;
    ::setsockopt(sender, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer);
  }
  ~ReceiveRig() {
    // Released first, while the multiplexer still exists, so that no handler is left pointing at a
    // rig that is going away.
    registration.Release();
    mux->Dispose();
    ::close(receiver);
    ::close(sender);
  }

  void Fill() {
    for (int i = 0; i < kQueued; ++i) {
      ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    }
  }

  // Takes the next queued datagram; its length, or 0 when none is left.
  std::size_t Next() {
    // The kernel needs room for any address it may write, hence the full capacity here; the resize
    // below sets the endpoint to the length it wrote.
    socklen_t length = static_cast<socklen_t>(from.capacity());
    const ssize_t n = ::recvfrom(receiver, buffer.data(), buffer.size(), MSG_DONTWAIT, from.data(), &length);
    // MSG_DONTWAIT makes an empty queue return -1 instead of blocking. Other errors also end the
    // drain, and the count in BM_Receive then shows it.
    if (n < 0) return 0;
    from.resize(length);
    return static_cast<std::size_t>(n);
  }

  // Session, sessions and mux are initialised in this order, each from the one before.
  std::shared_ptr<DataSession> session;
  std::shared_ptr<SingleSession> sessions;
  std::shared_ptr<UdpMux> mux;
  UdpHandlerMap::Registration registration;
  int receiver;
  int sender;
  sockaddr_in target{};
  std::vector<std::uint8_t> datagram;
  std::array<std::uint8_t, UdpMux::ReceiveBufferBytes> buffer{};
  ip::udp::endpoint from;
  std::uint64_t handled = 0;
};

enum class Path { BareRecvfrom, ChecksWithoutTag, DispatchWithTag };

// The path is a template argument, so the timed loop has no run-time branch to choose it.
template <Path path>
void BM_Receive(benchmark::State& state) {
  ReceiveRig rig(static_cast<std::size_t>(state.range(0)));
  std::int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.Fill();
    state.ResumeTiming();
    int drained = 0;
    while (const std::size_t n = rig.Next()) {
      ++drained;
      if constexpr (path == Path::BareRecvfrom) {
        // Touches the last byte received; n is at least 1 here, because 0 ends the loop.
        benchmark::DoNotOptimize(rig.buffer[n - 1]);
      } else if constexpr (path == Path::ChecksWithoutTag) {
        // The dispatcher's steps, all but the tag.
        const std::int64_t now = MonoClock::HostNowUs();
        UdpHeader header;
        if (!UdpWire::TryParse(std::span(rig.buffer).first(n), header)) continue;
        const auto handler = rig.mux->Handlers().Find(static_cast<std::uint32_t>(header.Key));
        const auto session = rig.sessions->Find(header.SessionId);
        if (handler && session) {
          rig.handled += header.Seq + 1;
          benchmark::DoNotOptimize(now);
        }
      } else {
        rig.mux->Dispatch(0, rig.buffer, n, rig.from, MonoClock::HostNowUs());
      }
    }
    // A short round would spread the fixed costs over fewer datagrams and spoil the comparison, so
    // the run is given up.
    if (drained != kQueued) {
      state.SkipWithError("the kernel dropped queued datagrams");
      break;
    }
    total += drained;
  }
  // Dispatch reports a refused datagram only through this counter; a run with drops would have
  // timed the refusal as well.
  if (path == Path::DispatchWithTag && rig.mux->Counters().Dropped.load() != 0) state.SkipWithError("dropped");
  state.SetItemsProcessed(total);
  state.SetLabel("datagrams per second on one core");
}
BENCHMARK_TEMPLATE(BM_Receive, Path::BareRecvfrom)->Arg(64)->Arg(1250);
BENCHMARK_TEMPLATE(BM_Receive, Path::ChecksWithoutTag)->Arg(64)->Arg(1250);
BENCHMARK_TEMPLATE(BM_Receive, Path::DispatchWithTag)->Arg(64)->Arg(1250);

// Sessions tagging in turn: range(0) sessions, range(1) bytes.
struct Sessions {
  // Needs at least one key, as keys[0] tags the datagram. With 16 keys the seeds run 1, 18 and so
  // on to 239, then 256, which wraps to 0, so no two are alike.
  explicit Sessions(std::size_t count, std::size_t size) : datagram(size) {
    for (std::size_t i = 0; i < count; ++i) keys.emplace_back(KeyBytes(static_cast<std::uint8_t>(i * 17 + 1)));
    UdpHeader header;
    header.Type = UdpWire::TypeEchoRequest;
    UdpWire::Write(datagram, header, keys[0]);
  }
  std::vector<DataPlaneKey> keys;
  std::vector<std::uint8_t> datagram;
};

void BM_SealInTurn(benchmark::State& state) {
  Sessions s(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::size_t next = 0;
  for (auto _ : state) {
    UdpWire::Seal(s.datagram, s.keys[next]);
    // Wraps by comparison, which keeps a division out of the timed loop.
    next = next + 1 == s.keys.size() ? 0 : next + 1;
    benchmark::DoNotOptimize(s.datagram.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealInTurn)->Args({1, 64})->Args({16, 64})->Args({1, 1250})->Args({16, 1250});

void BM_VerifyInTurn(benchmark::State& state) {
  Sessions s(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::size_t next = 0;
  for (auto _ : state) {
    bool ok = UdpWire::Verify(s.datagram, s.keys[next]);
    next = next + 1 == s.keys.size() ? 0 : next + 1;
    // Marks the result as used, so that the compiler cannot drop the call.
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyInTurn)->Args({1, 64})->Args({16, 64});

// As a worker pool does: several threads, each sealing for every session
// in turn, with the sessions' keys shared between the threads.
std::unique_ptr<Sessions> shared;

void BM_SealSharedSessions(benchmark::State& state) {
  // Thread 0 alone makes the shared keys. The library holds all threads at the start and the end
  // of the timed loop, so the others may use them only inside it.
  if (state.thread_index() == 0) shared = std::make_unique<Sessions>(static_cast<std::size_t>(state.range(0)), 64);
  std::vector<std::uint8_t> datagram;
  // Threads start on neighbouring keys, 0 to 3 of 16; with one key all four share it from the
  // first call.
  std::size_t next = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    // Copied inside the loop, since shared may not exist before it. Each thread then seals its own
    // copy, and only the keys are shared.
    if (datagram.empty()) datagram = shared->datagram;
    UdpWire::Seal(datagram, shared->keys[next % shared->keys.size()]);
    ++next;
    benchmark::DoNotOptimize(datagram.data());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) shared.reset();
}
// Measured in wall-clock time, so the rate is that of the four threads together.
BENCHMARK(BM_SealSharedSessions)->Arg(1)->Arg(16)->Threads(4)->UseRealTime();

}  // namespace
