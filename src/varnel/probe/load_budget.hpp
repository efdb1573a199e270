#pragma once
// The probe's limits as totals: the packet rate of every running block of
// every agent session together stays within max_total_pps, and the rates of
// every running UDP train together within max_test_mbps. One budget serves
// the whole process (the connection environment carries it to every
// session); a block runs only on a lease of its load, and the lease gives
// the load back when it is released, so that a block that has stopped no
// longer counts:
//
//   std::optional<LoadBudget::Lease> lease = budget->TryReserve(LoadBudget::LoadOf(spec));
//   if (!lease) return false;  // refused: it would pass a limit
//   ... start the block, keep the lease beside it, release it once the block has stopped.
//
// Thread-safe: sessions of several agents reserve and release concurrently.

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>

#include "varnel/measurement/model/block_specs.hpp"
#include "varnel/probe/probe_file.hpp"

namespace varnel {

class LoadBudget : public std::enable_shared_from_this<LoadBudget> {
 public:
  // What one running block sends, as the limits count it.
  struct Load {
    // Packets per second.
    double Pps = 0.0;
    // Mbit/s of a UDP train; 0 for every other kind.
    double TrainMbps = 0.0;

    friend bool operator==(const Load&, const Load&) = default;
  };

  // A reserved load, given back when the lease is released or destroyed.
  // An empty lease (default-made or moved from) holds nothing.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    void Release() noexcept;
    bool Held() const noexcept { return budget_ != nullptr; }

   private:
    friend class LoadBudget;
    Lease(std::shared_ptr<LoadBudget> budget, std::uint64_t id) noexcept : budget_(std::move(budget)), id_(id) {}

    std::shared_ptr<LoadBudget> budget_;
    std::uint64_t id_ = 0;
  };

  explicit LoadBudget(ProbeLimits limits) noexcept : limits_(limits) {}
  LoadBudget(const LoadBudget&) = delete;
  LoadBudget& operator=(const LoadBudget&) = delete;

  // The load of a block made from `spec`, from its resolved parameters:
  // the echo kinds send rate_hz packets a second, a train mbps x 125000 /
  // size (truncated, as its refusal computes it), connect per_minute / 60
  // attempts and hold one heartbeat every heartbeat_s. A bulk transfer
  // counts no packets: its bytes are held to the ceiling by its pacer.
  static Load LoadOf(const BlockSpec& spec);

  // A lease of `load` when the loads of every lease held, with it, stay
  // within both limits (reaching a limit exactly is within it); none, and
  // nothing reserved, otherwise. Must be made by std::make_shared.
  std::optional<Lease> TryReserve(Load load);

  // The sum of every load held.
  Load Total() const;
  const ProbeLimits& Limits() const noexcept { return limits_; }

 private:
  // Summed afresh over the leases held, so that what is given back leaves
  // no rounding behind.
  Load TotalLocked() const;
  void Release(std::uint64_t id) noexcept;

  const ProbeLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Load> held_;
  std::uint64_t nextId_ = 1;
};

}  // namespace varnel
