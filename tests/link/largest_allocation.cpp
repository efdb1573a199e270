#include "link/largest_allocation.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace dravin::testing {
namespace {

std::atomic<std::size_t> largest{0};

void* Allocate(std::size_t bytes) {
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (bytes > seen && !largest.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}

}  // namespace

void LargestAllocation::Reset() noexcept { largest.store(0, std::memory_order_relaxed); }
std::size_t LargestAllocation::Bytes() noexcept { return largest.load(std::memory_order_relaxed); }

}  // namespace dravin::testing

// Replaces the global forms the standard library routes the others through
// (nothrow and sized forms end up here; aligned forms keep their own
// allocation, which is released with free as well).
void* operator new(std::size_t bytes) { return dravin::testing::Allocate(bytes); }
void* operator new[](std::size_t bytes) { return dravin::testing::Allocate(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
