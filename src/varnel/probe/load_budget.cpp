#include "varnel/probe/load_budget.hpp"

#include <algorithm>
#include <utility>

#include "varnel/measurement/udp/pacing.hpp"
#include "varnel/protocol/kinds.hpp"

namespace varnel {

LoadBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), id_(std::exchange(other.id_, 0)) {}

LoadBudget::Lease& LoadBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void LoadBudget::Lease::Release() noexcept {
  if (const std::shared_ptr<LoadBudget> budget = std::exchange(budget_, nullptr)) budget->Release(id_);
}

LoadBudget::Load LoadBudget::LoadOf(const BlockSpec& spec) {
  const std::string_view kind = spec.Kind().Id();
  const ParamValues& params = spec.Params();
  if (kind == kind_ids::UdpEcho || kind == kind_ids::TcpEcho) {
    return Load{static_cast<double>(params.GetInt(param_names::RateHz)), 0.0};
  }
  if (kind == kind_ids::UdpTrain) {
    const double mbps = params.GetNumber(param_names::Mbps);
    const std::int64_t size = std::max<std::int64_t>(params.GetInt(param_names::Size), 1);
    // Resolved values lie within the kind's ranges, far inside 64 bits.
    return Load{static_cast<double>(static_cast<std::int64_t>(TrainPacketsPerSecond(mbps, size))), mbps};
  }
  if (kind == kind_ids::Connect) return Load{static_cast<double>(params.GetInt(param_names::PerMinute)) / 60.0, 0.0};
  if (kind == kind_ids::Hold) {
    return Load{1.0 / static_cast<double>(std::max<std::int64_t>(params.GetInt(param_names::HeartbeatS), 1)), 0.0};
  }
  return Load{};
}

std::optional<LoadBudget::Lease> LoadBudget::TryReserve(Load load) {
  std::lock_guard lock(mutex_);
  const Load total = TotalLocked();
  // Written so that a load that is not a number is refused too.
  if (!(total.Pps + load.Pps <= static_cast<double>(limits_.MaxTotalPps))) return std::nullopt;
  if (!(total.TrainMbps + load.TrainMbps <= limits_.MaxTestMbps)) return std::nullopt;
  const std::uint64_t id = nextId_++;
  held_.emplace(id, load);
  return Lease(shared_from_this(), id);
}

LoadBudget::Load LoadBudget::Total() const {
  std::lock_guard lock(mutex_);
  return TotalLocked();
}

LoadBudget::Load LoadBudget::TotalLocked() const {
  Load total;
  for (const auto& [id, load] : held_) {
    total.Pps += load.Pps;
    total.TrainMbps += load.TrainMbps;
  }
  return total;
}

void LoadBudget::Release(std::uint64_t id) noexcept {
  std::lock_guard lock(mutex_);
  held_.erase(id);
}

}  // namespace varnel
