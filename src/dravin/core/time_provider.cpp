#include "dravin/core/time_provider.hpp"

namespace dravin {

namespace {

class SystemTimeProvider final : public TimeProvider {
 public:
  UtcTime UtcNow() const override { return std::chrono::system_clock::now(); }
  MonoTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

TimeProvider& TimeProvider::System() {
  static SystemTimeProvider instance;
  return instance;
}

}  // namespace dravin
