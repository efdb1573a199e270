#pragma once
// The largest single allocation made through operator new by any thread of
// this test binary, since the last reset. A bounded check on what one
// operation allocates, without measuring the process.

#include <cstddef>

namespace dravin::testing {

struct LargestAllocation {
  static void Reset() noexcept;
  static std::size_t Bytes() noexcept;
};

}  // namespace dravin::testing
