// Both sides of the TCP bulk blocks in one process, on loopback: the
// dialer against the listener behind a small accepting side of its own,
// both on one worker pool. Run by bench/tcp_bulk_side_by_side.sh; prints one
// line of key=value figures for it to tabulate.
//
//   varnel_tcp_bulk_driver --streams 4 --tls 1 --per-stream-mbps 25 --direction fwd --seconds 5
//
// A per-stream rate of 0 or less runs unpaced (the ceiling is then 0).
// Throughput is the final byte count over the transfer time (the first
// periodic sample less one interval, to the final sample); pacing is read
// from the 100 ms samples; CPU is this process's user and system time
// during the run (both sides), in cores and per Gbit/s.

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "dravin/core/task_handle.hpp"
#include "dravin/core/worker_pool.hpp"
#include "support/capture_sink.hpp"
#include "support/test_certificates.hpp"
#include "varnel/measurement/model/block_env.hpp"
#include "varnel/measurement/model/running_block.hpp"
#include "varnel/measurement/tcp/tcp_bulk_dialer.hpp"
#include "varnel/measurement/tcp/tcp_bulk_listener.hpp"
#include "varnel/measurement/tcp/tcp_link.hpp"
#include "varnel/measurement/tcp/tcp_responder_registry.hpp"
#include "varnel/protocol/kinds.hpp"
#include "varnel/protocol/tcp_wire.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Measures one bulk transfer from end to end: main starts a listener block behind an accepting
// side, runs a dialer block against it, and turns the rows the dialer shipped into rates. The
// blocks meet only over the loopback connections, where each hello's block key picks the responder
// from the registry that the listener's environment shares with the acceptor. The order in main
// matters: the responder is registered before the dialer starts, the link threads are joined after
// the listener has stopped, and the final flush comes before the sink is read.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kKey = 77;
constexpr std::uint64_t kSessionId = 0x5151;
// Used for the block's sample_ms parameter, for the transfer time and for the samples in a second,
// so that the three agree. It has to divide 1000 for the one-second windows to be whole: 1000 /
// 100 = 10 samples.
constexpr std::int64_t kSampleMs = 100;

struct Options {
  int Streams = 4;
  bool Tls = true;
  double PerStreamMbps = 0;
  std::string Direction = "fwd";
  int Seconds = 5;
  std::size_t Threads = dravin::WorkerPool::DefaultThreadCount();
};

// Takes names and values in pairs; an option not given keeps its default. Only the exact value 1
// turns TLS on. A number that does not parse throws from std::stoi or its kin, as an unknown name
// does, and main catches neither.
Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--streams") options.Streams = std::stoi(value);
    else if (name == "--tls") options.Tls = value == "1";
    else if (name == "--per-stream-mbps") options.PerStreamMbps = std::stod(value);
    else if (name == "--direction") options.Direction = value;
    else if (name == "--seconds") options.Seconds = std::stoi(value);
    else if (name == "--threads") options.Threads = static_cast<std::size_t>(std::stoul(value));
    else throw std::invalid_argument("unknown option " + name);
  }
  return options;
}

// The agent's accepting side, cut to what the bench needs: no knock, TLS
// when asked, the hello read whole, then the responder of its key, each
// connection on a thread of its own as the dialer's links are.
class BenchAcceptor : public std::enable_shared_from_this<BenchAcceptor> {
 public:
  // Port 0 lets the kernel choose a free port. The acceptor is bound and listening once this
  // constructor returns, so Port() can be read before Start. A null tls makes every connection a
  // plain one.
  BenchAcceptor(asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls)
      : executor_(std::move(executor)),
        acceptor_(executor_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        tls_(std::move(tls)),
        responders_(varnel::TcpResponderRegistry::Create()) {}
  // The loop holds the acceptor until it ends.
  void Start() { asio::co_spawn(executor_, AcceptLoop(shared_from_this()), asio::detached); }
  // Once every connection has ended.
  void Close() {
    // Closing the acceptor completes the pending accept with an error, which is what ends
    // AcceptLoop. The close is posted because the acceptor is in use on its executor.
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    std::vector<std::shared_ptr<varnel::LinkThread>> threads;
    {
      std::lock_guard lock(mutex_);
      // The list is taken out under the lock and joined outside it, so mutex_ is not held for as
      // long as a thread takes to finish.
      threads.swap(threads_);
    }
    for (const auto& thread : threads) thread->Join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  const std::shared_ptr<varnel::TcpResponderRegistry>& Responders() const { return responders_; }

 private:
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<BenchAcceptor> self) {
    std::int32_t number = 0;
    for (;;) {
      // Made before the accept, because the socket has to be created on the executor of the thread
      // that will serve it.
      auto thread = std::make_shared<varnel::LinkThread>();
      {
        std::lock_guard lock(self->mutex_);
        self->threads_.push_back(thread);
      }
      auto strand = asio::make_strand(thread->Executor());
      tcp::socket socket(strand);
      // kUse hands the error back in the tuple instead of throwing, so a closed acceptor ends the
      // loop quietly. The thread made for this round is already in threads_ and is joined with the
      // others.
      auto [ec] = co_await self->acceptor_.async_accept(socket, kUse);
      if (ec) co_return;
      // Serve gets its own shares of the registry and the TLS context and owns the socket, so it
      // needs nothing of the acceptor and may outlast the loop. The first connection is number 1.
      asio::co_spawn(strand, Serve(self->responders_, self->tls_, std::move(socket), ++number), asio::detached);
    }
  }

  // Takes one connection through handshake, hello and responder. A step that fails returns at
  // once, and the stream goes with the coroutine; the accept loop is not told.
  static asio::awaitable<void> Serve(std::shared_ptr<varnel::TcpResponderRegistry> responders,
                                     std::shared_ptr<asio::ssl::context> tls, tcp::socket socket,
                                     std::int32_t number) {
    boost::system::error_code ignored;
    // Without this, Nagle's algorithm could hold back small writes until earlier data is
    // acknowledged. A failure is ignored, as the connection works without the option.
    socket.set_option(tcp::no_delay(true), ignored);
    auto stream = std::make_unique<varnel::TcpDataStream>(std::move(socket), tls);
    if (auto* session = stream->Tls()) {
      auto [ec] = co_await session->async_handshake(asio::ssl::stream_base::server, kUse);
      if (ec) co_return;
    }
    std::array<std::uint8_t, varnel::TcpWire::HelloSize> hello{};
    // async_read completes only when the buffer is full or an error occurs, so a hello split over
    // several segments still arrives complete. The buffer is exactly HelloSize long, which leaves
    // the bytes after the hello in the stream for the responder.
    auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(hello), kUse);
    varnel::TcpHello fields;
    if (ec || n != hello.size() || !varnel::TcpWire::TryReadHello(hello, fields)) co_return;
    auto responder = responders->Find(static_cast<std::uint32_t>(fields.BlockKey));
    if (!responder) co_return;
    auto connection = std::make_shared<varnel::TcpConnection>(std::move(stream), number, nullptr,
                                                              static_cast<std::uint32_t>(fields.BlockKey));
    // A responder that throws ends its own connection only.
    try {
      co_await responder(connection, dravin::StopToken());
    } catch (...) {
    }
  }

  asio::any_io_executor executor_;
  tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<varnel::TcpResponderRegistry> responders_;
  // Guards threads_, which AcceptLoop fills on the pool while Close empties it from the caller's
  // thread.
  std::mutex mutex_;
  std::vector<std::shared_ptr<varnel::LinkThread>> threads_;
};

// RUSAGE_SELF covers all threads of the process. Seconds and microseconds are summed apart: 1.7 s
// user and 0.6 s system give 1 + 1300000 / 1e6 = 2.3.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// Returns 2 when the parameters make no spec, 1 when there are too few samples to judge, and 0
// otherwise.
int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  // The ceiling is for the sum of the streams: 4 streams at 25 Mbit/s give 100. Both sides get the
  // same value.
  const double ceiling = options.PerStreamMbps > 0 ? options.PerStreamMbps * options.Streams : 0.0;
  const auto& certificate = dravin::testing::TestPki::Shared().SelfSignedLeaf;

  dravin::WorkerPool pool(options.Threads);
  std::shared_ptr<asio::ssl::context> serverTls;
  if (options.Tls) serverTls = std::make_shared<asio::ssl::context>(dravin::testing::MakeServerContext(certificate));
  auto agentPtr = std::make_shared<BenchAcceptor>(pool.Executor(), serverTls);
  agentPtr->Start();
  BenchAcceptor& agent = *agentPtr;

  // The defaults give {"streams":4,"duration_s":5,"sample_ms":100,"direction":"fwd","tls":true}.
  // Parse checks no ranges, so refusing a value is left to TryCreate.
  const std::string params = "{\"streams\":" + std::to_string(options.Streams) +
                             ",\"duration_s\":" + std::to_string(options.Seconds) +
                             ",\"sample_ms\":" + std::to_string(kSampleMs) + ",\"direction\":\"" + options.Direction +
                             "\",\"tls\":" + (options.Tls ? "true" : "false") + "}";
  const boost::json::object given = boost::json::parse(params).as_object();
  auto spec = varnel::BlockSpec::TryCreate(varnel::kind_ids::TcpBulk, &given, kKey, agent.Port(),
                                           varnel::FragmentScope::ForTask(varnel::TaskId("bench")));
  if (!spec) {
    std::cerr << "bad parameters " << params << "\n";
    return 2;
  }

  std::array<std::uint8_t, 32> sessionKey{};
  sessionKey.fill(0x42);
  auto session = std::make_shared<varnel::DataSession>(sessionKey, kSessionId);

  auto listenerEnv = std::make_shared<varnel::BlockEnv>();
  listenerEnv->TcpResponders = agent.Responders();
  listenerEnv->MaxMbps = ceiling;
  auto listener = std::make_shared<varnel::TcpBulkListener>(listenerEnv, *spec);
  // The responder may not be registered yet when Start returns, hence the wait on the registry's
  // count below. A hello that came earlier would find no responder, and Serve would drop the
  // connection.
  auto running = varnel::RunningBlock::Start(listener, spec->Fingerprint(), pool.Executor(),
                                             dravin::TimeProvider::System());
  while (agent.Responders()->Count() == 0) std::this_thread::yield();

  auto sink = std::make_shared<varnel::testing::CaptureSink>();
  auto dialerEnv = std::make_shared<varnel::BlockEnv>();
  dialerEnv->PeerAddress = asio::ip::address_v4::loopback();
  std::array<std::uint8_t, 32> pin{};
  // The pin comes from the same certificate as the server's context; taken from another one, it
  // would not match what the server presents.
  std::copy(certificate.SpkiSha256.begin(), certificate.SpkiSha256.end(), pin.begin());
  dialerEnv->TlsPin = pin;
  dialerEnv->CurrentSession = [session] { return session; };
  dialerEnv->Sink = sink;
  dialerEnv->MaxMbps = ceiling;
  auto dialer = std::make_shared<varnel::TcpBulkDialer>(dialerEnv, *spec);

  // Both clocks are read around the dialer's run alone, which leaves out the set-up above and the
  // shutdown below.
  const double cpuBefore = CpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  dravin::RunBlocking(pool.Executor(), dialer->RunAsync(dravin::StopToken()));
  const double cpu = CpuSeconds() - cpuBefore;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  dravin::RunBlocking(pool.Executor(), running->StopAsync());
  agent.Close();

  // Ships what the dialer still holds, so that the last sample is among the fragments read next.
  dialer->Flush(varnel::IBlock::FlushFinal, 0);
  std::vector<std::int64_t> ts, conn, bytes;
  for (const auto& fragment : sink->Fragments()) {
    const varnel::RawStream* rows = fragment.Stream("bytes");
    if (rows == nullptr) continue;
    // The three columns are appended together, so one index means the same row in each vector.
    for (auto [to, name] : {std::pair{&ts, "ts"}, std::pair{&conn, "conn"}, std::pair{&bytes, "bytes"}}) {
      const auto& values = rows->Column(name)->Values;
      to->insert(to->end(), values.begin(), values.end());
    }
  }
  const auto n = static_cast<std::size_t>(options.Streams);
  // Rows come in groups of n, one per stream in a fixed order: with 4 streams, row 9 is stream 1
  // of sample 2. The division drops an incomplete last group, so 203 rows make 50 samples.
  const std::size_t samples = ts.size() / n;
  // Pacing leaves out the final sample and needs two others for one difference, hence three.
  if (samples < 3) {
    std::cerr << "too few samples: " << samples << "\n";
    return 1;
  }
  // The counts are running totals, so the last sample holds the whole transfer and a difference of
  // two samples gives the bytes between them.
  auto totalAt = [&](std::size_t s) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += bytes[s * n + i];
    return sum;
  };
  auto streamAt = [&](std::size_t s, std::size_t i) { return bytes[s * n + i]; };
  auto tsAt = [&](std::size_t s) { return ts[s * n]; };

  // Stamps are in microseconds, so the interval is scaled by 1000. Samples from 100000 to 5000000
  // give (4900000 + 100000) / 1e6 = 5 s; without the added interval the first 100 ms of bytes
  // would count with no time of their own.
  const double transferSeconds = static_cast<double>(tsAt(samples - 1) - tsAt(0) + kSampleMs * 1000) / 1e6;
  const double total = static_cast<double>(totalAt(samples - 1));
  const double gbps = total * 8 / transferSeconds / 1e9;
  const double cores = cpu / wall;

  // The CPU cost divides by the run's wall time, not the transfer time: 2.5 CPU seconds over 5 s
  // at 0.1 Gbit/s is 5 core-seconds per Gbit. The check on gbps avoids dividing by zero when no
  // bytes moved.
  std::cout << "streams=" << options.Streams << " tls=" << options.Tls << " direction=" << options.Direction
            << " per_stream_mbps=" << options.PerStreamMbps << " threads=" << options.Threads
            << " gbps=" << gbps << " bytes=" << static_cast<std::int64_t>(total)
            << " seconds=" << transferSeconds << " cpu_cores=" << cores
            << " cpu_core_s_per_gbit=" << (gbps > 0 ? cpu / (gbps * wall) : 0.0);

  // Pacing: the periodic samples (all but the final one), against the
  // target, per 100 ms and per whole second, for the sum and for each stream.
  if (options.PerStreamMbps > 0) {
    const double perStreamBytes = options.PerStreamMbps * 1e6 / 8;
    const std::size_t periodic = samples - 1;
    double worst100 = 0, worstSecond = 0, worstStreamSecond = 0, sumAbs100 = 0;
    std::size_t windows100 = 0;
    for (std::size_t s = 1; s < periodic; ++s) {
      // The measured gap is used, not the nominal 100 ms, so a late sample is not taken for bad
      // pacing: at a target of 12500000 B/s, 1375000 bytes in 110 ms deviate by 0.
      const double seconds = static_cast<double>(tsAt(s) - tsAt(s - 1)) / 1e6;
      const double rate = static_cast<double>(totalAt(s) - totalAt(s - 1)) / seconds;
      const double deviation = std::abs(rate / (perStreamBytes * static_cast<double>(n)) - 1);
      worst100 = std::max(worst100, deviation);
      sumAbs100 += deviation;
      ++windows100;
    }
    const std::size_t perSecond = static_cast<std::size_t>(1000 / kSampleMs);
    // The one-second windows overlap, moving on by one sample: 50 periodic samples give 40
    // windows, s from 10 to 49. With 10 or fewer no window fits, and the one-second figures stay
    // 0.
    for (std::size_t s = perSecond; s < periodic; ++s) {
      const double seconds = static_cast<double>(tsAt(s) - tsAt(s - perSecond)) / 1e6;
      const double rate = static_cast<double>(totalAt(s) - totalAt(s - perSecond)) / seconds;
      worstSecond = std::max(worstSecond, std::abs(rate / (perStreamBytes * static_cast<double>(n)) - 1));
      // Streams are judged singly too, as their errors can cancel in the sum: 24 and 26 Mbit/s
      // against 25 each add up to the target, yet each is 4 percent off.
      for (std::size_t i = 0; i < n; ++i) {
        const double streamRate = static_cast<double>(streamAt(s, i) - streamAt(s - perSecond, i)) / seconds;
        worstStreamSecond = std::max(worstStreamSecond, std::abs(streamRate / perStreamBytes - 1));
      }
    }
    std::cout << " target_gbps=" << perStreamBytes * 8 * static_cast<double>(n) / 1e9
              << " pacing_100ms_worst_pct=" << worst100 * 100
              << " pacing_100ms_mean_pct=" << (windows100 ? sumAbs100 / static_cast<double>(windows100) * 100 : 0.0)
              << " pacing_1s_worst_pct=" << worstSecond * 100
              << " pacing_1s_worst_stream_pct=" << worstStreamSecond * 100;
  }
  std::cout << "\n";
  return 0;
}
