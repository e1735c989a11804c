// Pending sign-ins (`signin::PendingAuthStore`) in the shared database: the
// table `signin_pending`, one row per sign-in, seen by every instance.
//
// Each operation is one statement (an insert one transaction), so the rules
// of the store hold across the deployment:
//  - Insert counts the live rows in total and of the client under an
//    advisory lock, so the caps hold for all instances together;
//  - whichever call's DELETE removes a row owns it (`Take*`), so a result is
//    handed out once and an expiry is audited once, by the instance that
//    removed the row;
//  - `ClaimCallback` is a conditional UPDATE that only one instance can win,
//    so one approval calls the ZELK server back once.
// A row's times are wall-clock times (the instances' monotonic clocks differ);
// the store converts from and to the flow's clock. A row whose expiry has
// passed counts for no cap; `SweepExpired` deletes the rows of sign-ins whose
// own expiry task never ran (their instance stopped).
//
// Slots (the per-instance bound of expiry tasks) stay in memory: each
// instance has its own timer queue.
//
// The interface cannot fail; a call the database does not answer is reported
// through `console` and answers as if the sign-in were gone.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "signin/store.h"

namespace qor99::database {

class DatabasePendingAuthStore final : public signin::PendingAuthStore {
 public:
  using Console = std::function<void(std::string_view)>;
  // `pool` must outlive the store.
  DatabasePendingAuthStore(
      Pool& pool, size_t max_total = signin::MemoryPendingAuthStore::kDefaultMaxTotal,
      size_t max_per_client = signin::MemoryPendingAuthStore::kDefaultMaxPerClient,
      Console console = {});

  InsertStatus Insert(signin::PendingAuth entry) override;
  void ReleaseSlot(std::string_view client_address) override;
  size_t RecordFailure(std::string_view code) override;
  std::optional<signin::PendingAuth> Find(std::string_view code) const override;
  std::optional<signin::PendingAuth> Take(std::string_view code) override;
  std::optional<signin::PendingAuth> TakeWithResult(std::string_view code) override;
  ClaimStatus ClaimCallback(std::string_view code) override;
  PutStatus ReleaseCallback(std::string_view code,
                            std::optional<signin::AuthResult> result) override;
  size_t Size() const override;
  size_t Slots() const override;

  // Deletes the sign-ins that expired more than `grace` ago and returns them
  // (the caller audits each once).
  std::vector<signin::PendingAuth> SweepExpired(std::chrono::seconds grace);

 private:
  void report(const Error& error) const;

  Pool& pool_;
  const size_t max_total_;
  const size_t max_per_client_;
  Console console_;
  mutable std::mutex mutex_;
  size_t slots_ = 0;
};

}  // namespace qor99::database
