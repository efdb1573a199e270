// Tag cost per datagram: sealing on send, verifying on receive.

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "varnel/protocol/udp_wire.hpp"

namespace {

using varnel::DataPlaneKey;
using varnel::UdpHeader;
using varnel::UdpWire;

DataPlaneKey BenchKey() {
  std::array<std::uint8_t, 32> bytes{};
  // The cast keeps the low byte: i = 22 gives 245, and i = 23 gives 256, which wraps to 0.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 11 + 3);
  return DataPlaneKey(bytes);
}

std::vector<std::uint8_t> Datagram(std::size_t size, const DataPlaneKey& key) {
  UdpHeader header;
  header.Type = UdpWire::TypeEchoRequest;
  header.SessionId = 42;
  header.Key = 7;
  std::vector<std::uint8_t> datagram(size);
  // The buffer must have its full size before this call, since Write works in place and takes the
  // length from the span.
  UdpWire::Write(datagram, header, key);
  return datagram;
}

void BM_DatagramSeal(benchmark::State& state) {
  const DataPlaneKey key = BenchKey();
  auto datagram = Datagram(static_cast<std::size_t>(state.range(0)), key);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    // Changes one byte before each seal, so that successive rounds do not tag identical input.
    // Only the low byte of the counter is stored, so the contents repeat after 256 rounds.
    datagram[16] = static_cast<std::uint8_t>(++seq);
    UdpWire::Seal(datagram, key);
    benchmark::DoNotOptimize(datagram.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DatagramSeal)->Arg(64)->Arg(1250);

void BM_DatagramVerify(benchmark::State& state) {
  const DataPlaneKey key = BenchKey();
  const auto datagram = Datagram(static_cast<std::size_t>(state.range(0)), key);
  for (auto _ : state) {
    bool ok = UdpWire::Verify(datagram, key);
    // Keeps the compiler from dropping a check whose result nothing else uses.
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DatagramVerify)->Arg(64)->Arg(1250);

}  // namespace
