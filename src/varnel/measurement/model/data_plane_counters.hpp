#pragma once
// What a data plane received, sent, dropped and refused. Each counter only
// ever grows by one, with an atomic increment, and is read without a lock.
// The UDP multiplexer keeps its own set; listener blocks count their TCP
// traffic in the set of their BlockEnv.

#include <atomic>
#include <cstdint>

namespace varnel {

struct DataPlaneCounters {
  // Every datagram (or TCP message) handed to the dispatcher or read.
  std::atomic<std::int64_t> Received{0};
  // Every datagram or message the kernel took.
  std::atomic<std::int64_t> Sent{0};
  // Every datagram that failed a check, or that admission dropped.
  std::atomic<std::int64_t> Dropped{0};
  // Every datagram or message that admission refused.
  std::atomic<std::int64_t> Refused{0};

  static void Bump(std::atomic<std::int64_t>& counter) noexcept { counter.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace varnel
