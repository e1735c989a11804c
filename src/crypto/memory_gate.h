// A gate that bounds how much memory concurrent callers hold at once.
//
// The gate has a budget of units (the crypto layer counts KiB). A caller asks
// for an amount and receives a `Lease` once that amount fits beside what the
// current leases hold; the lease gives the amount back when it is destroyed.
// Callers are served strictly in arrival order: a small request never
// overtakes a larger one that arrived first, so a large request cannot starve.
// Nothing is refused: a request larger than the whole budget is served when
// no lease is held at all, and then runs alone.
//
// Thread-safety: every member may be called from any thread at any time. A
// `Lease` must not outlive its gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace qor99::crypto {

class MemoryGate {
 public:
  // A held amount; gives it back on destruction. Move-only.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // The amount this lease holds (0 for an empty or moved-from lease).
    uint64_t Amount() const noexcept { return amount_; }
    // Gives the amount back now; the lease becomes empty.
    void Release() noexcept;

   private:
    friend class MemoryGate;
    Lease(MemoryGate* gate, uint64_t amount) : gate_(gate), amount_(amount) {}
    MemoryGate* gate_ = nullptr;
    uint64_t amount_ = 0;
  };

  // A gate with the given budget (in the caller's units).
  explicit MemoryGate(uint64_t budget);
  MemoryGate(const MemoryGate&) = delete;
  MemoryGate& operator=(const MemoryGate&) = delete;

  // Blocks until every earlier caller has been served and `amount` fits into
  // the budget beside the leases held (or no lease is held), then takes it.
  [[nodiscard]] Lease Acquire(uint64_t amount);

  // The same, but asks `abandoned` every `poll` while it waits and gives up
  // when it says so: nothing then, and its place in line passes to the
  // callers behind it.
  [[nodiscard]] std::optional<Lease> AcquireUnless(uint64_t amount,
                                                   const std::function<bool()>& abandoned,
                                                   std::chrono::milliseconds poll);

  // Changes the budget; waiting callers that now fit are woken. Leases already
  // held are kept even when they exceed the new budget.
  void SetBudget(uint64_t budget);

  // The current budget.
  uint64_t Budget() const;
  // The amount held by all leases now.
  uint64_t InUse() const;
  // The highest amount held at once since construction or the last ResetPeak.
  uint64_t Peak() const;
  // Starts a new peak measurement from the amount held now.
  void ResetPeak();
  // How many callers are blocked in Acquire now.
  size_t Waiting() const;

 private:
  void give(uint64_t amount) noexcept;
  // With the lock held: the next ticket to serve, past those whose callers left.
  void advanceLocked();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t budget_;
  uint64_t in_use_ = 0;
  uint64_t peak_ = 0;
  // Arrival order: each caller draws the next ticket and is served when
  // `now_serving_` reaches it.
  uint64_t next_ticket_ = 0;
  uint64_t now_serving_ = 0;
  // Tickets of callers that gave up before their turn.
  std::set<uint64_t> left_;
};

}  // namespace qor99::crypto
