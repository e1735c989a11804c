// Pending server registrations (`enrol::PendingRegistrationStore`) in the
// shared database: the table `registration_pending`, one row per
// registration, seen by every instance.
//
// The rows hold what every instance needs: the registration's times, its
// client's address, whether its page was opened and its token claimed, the
// poll that waits for it now (`poll`: "<instance>:<poll id>", a name of no
// value to anyone else) and the result kept for the next poll. The
// registration token and the result are sealed (sealing.h). Each operation
// is one statement (an insert one transaction under an advisory lock, so the
// total and per-client caps count the rows of every instance).
//
// Polls. A poll's waiter stays in the memory of the instance that took the
// request; the row names it. A result delivered anywhere is written into the
// row and, when the row names a poll of another instance, announced with
// NOTIFY on `kRegistrationChannel` (the payload is the registration's code,
// nothing else). The instance that holds the poll hears it (`Notified`, from
// its `Listener`) and takes the row with a DELETE that names its own poll:
// whoever's DELETE removes the row hands the result out, once. A result that
// no poll takes (the poll timed out, its instance stopped, a notification
// was lost) stays in the row for the next poll, on any instance. A
// registration removed while a poll of another instance waits is announced
// the same way, and that poll is told "closed".
//
// Expiry: whichever call's DELETE removes a row reports it removed, so the
// expiry is audited once, by that instance; `SweepExpired` removes the rows
// whose own expiry task never ran (their instance stopped).
//
// Slots (the per-instance bound of expiry tasks) and the waiting polls stay
// in memory, with their caps, per instance.
//
// The interface cannot fail; a call the database does not answer is reported
// through `console` and answers as if the registration were gone.
//
// Thread safety: every operation may be called from any thread; waiters are
// called outside the store's lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "database/sealing.h"
#include "enrol/registration_store.h"

namespace qor99::database {

// The NOTIFY channel of registrations (a fixed name).
inline constexpr const char* kRegistrationChannel = "qor99_registrations";

class DatabasePendingRegistrationStore final : public enrol::PendingRegistrationStore {
 public:
  using Console = std::function<void(std::string_view)>;
  using Memory = enrol::MemoryPendingRegistrationStore;

  // `pool` and `key` must outlive the store.
  DatabasePendingRegistrationStore(Pool& pool, const DataKey& key,
                                   size_t max_total = Memory::kDefaultMaxTotal,
                                   size_t max_per_client = Memory::kDefaultMaxPerClient,
                                   size_t max_waiting = Memory::kDefaultMaxWaiting,
                                   Console console = {});

  InsertStatus Insert(enrol::PendingServerRegistration entry) override;
  void ReleaseSlot(std::string_view client_address) override;
  void MarkOpened(std::string_view code) override;
  std::optional<enrol::PendingServerRegistration> Find(std::string_view code) const override;
  bool Remove(std::string_view code) override;
  // A client's waiting polls are counted on this instance (as the total is);
  // a poll whose client has gone keeps its place until it times out.
  WaitStatus Wait(std::string_view code, uint64_t poll_id, enrol::Poller poller,
                  enrol::PendingServerRegistration::Clock::time_point now) override;
  void TimeOut(std::string_view code, uint64_t poll_id) override;
  void Abandon(std::string_view code, uint64_t poll_id) override;
  DeliverStatus Deliver(std::string_view code,
                        std::shared_ptr<const engine::ServerSetupResult> result) override;
  bool ClaimToken(std::string_view code, std::string_view token,
                  enrol::PendingServerRegistration::Clock::time_point now) override;
  void ReleaseToken(std::string_view code) override;
  size_t Size() const override;
  size_t Slots() const override;
  size_t Waiting() const override;
  size_t Waiting(std::string_view client_address) const override;

  // A notification on `kRegistrationChannel` with `payload` (a code): the
  // poll this instance keeps for it, if any, takes the result or is told
  // "closed" when the registration is gone.
  void Notified(std::string_view payload);
  // Looks again at every registration a poll of this instance waits for
  // (after notifications may have been lost).
  void Recheck();

  // Deletes the registrations that expired more than `grace` ago, and those
  // whose page nobody opened within `unopened` (plus `grace`); returns
  // their codes (the caller audits each once).
  std::vector<std::string> SweepExpired(std::chrono::seconds grace, std::chrono::seconds unopened);

 private:
  struct Poll {
    std::string code;
    enrol::PollWaiter waiter;
    std::string client_address;
  };
  size_t waitingLocked(std::string_view client_address) const;
  void report(const Error& error) const;
  std::string pollName(uint64_t poll_id) const;
  // Deletes the row of `code` when it holds a result and names poll
  // `poll_id` (0: any poll); the result, if this call removed the row.
  std::shared_ptr<const engine::ServerSetupResult> takeResult(std::string_view code,
                                                              uint64_t poll_id);
  // Takes poll `poll_id` out of memory: its waiter, if it still waited.
  enrol::PollWaiter forget(uint64_t poll_id);

  Pool& pool_;
  const DataKey& key_;
  const size_t max_total_;
  const size_t max_per_client_;
  const size_t max_waiting_;
  const size_t max_waiting_per_client_ = Memory::kDefaultMaxWaitingPerClient;
  Console console_;
  const std::string instance_;  // random, names this instance's polls
  mutable std::mutex mutex_;
  // Held while deciding which poll answers (a take, a time-out, a poll
  // starting to wait), never while a waiter is called.
  std::mutex take_mutex_;
  size_t slots_ = 0;
  std::map<uint64_t, Poll> polls_;  // every poll of this instance not yet answered
};

}  // namespace qor99::database
