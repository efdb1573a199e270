#pragma once
// One step of a busy wait: tells the CPU (and a hypervisor watching for
// spinning guests) that the thread only waits, at a cost of some tens of
// cycles.

#include <atomic>

namespace dravin {

inline void SpinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace dravin
