// Pending server registrations (`pendingRegistrations`): the records, their
// result queues and the polls that wait on them.
//
// A registration is created by setup and lives in memory only, for a day at
// most. Each record has a result queue of capacity 1 and at most one current
// poll. Polls never hold a thread: a poll leaves a `PollWaiter` (a callback
// that sends its reply) with the store and the store calls it exactly once -
// with the result, with "closed" when the registration expires, with
// "pending" when the poll's time-out comes first, or with "gone" when its
// place was given to another poll because its client had gone away.
//
// Results are never lost: a result that arrives while no poll waits stays in
// the queue, and the next poll takes it at once; a poll never replaces a queue
// that holds a result; a timed-out poll looks at the queue (under the store's
// lock) before it answers "pending". A record leaves the store when a poll
// takes its result, when it is found expired, or when its expiry task runs;
// nothing brings it back.
//
// Unauthenticated callers cannot grow it without bound: the records are
// counted in total and per client address (a record that leaves gives its
// place back at once), every insert holds a slot until its expiry task has
// run and released it (the slots are capped at `kSlotsPerEntry` times the
// total), and the polls waiting at once are capped in total and per client
// address. A poll whose client has gone away gives its place back at once
// when its caller says so (`Abandon`); otherwise (as far as its
// `Poller::gone` can tell) it holds its place only until its client needs
// it: at the client's share, such polls are answered "gone" to make room. A result is never
// handed to a poll whose client has gone; it waits in the queue instead.
//
// Setup also gives each record a registration token of its own: it lets the
// registration page register this one server with a proof, once, without the
// service's access token. `ClaimToken` compares it in constant time.
//
// Waiters are called outside the store's lock, so they may call back into it.
//
// Thread safety: every operation may be called from any thread; each is
// atomic with respect to the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/secure.h"
#include "engine/server_keys.h"

namespace qor99::enrol {

// One pending enrolment. Never serialised.
struct PendingServerRegistration {
  using Clock = std::chrono::steady_clock;

  std::string code;            // 64 lower-case hex digits
  std::string address;         // the "address" given at setup; kept, not used
  std::string client_address;  // who set it up (for the per-client share)
  SecureString token;          // the registration token, 64 lower-case hex digits
  Clock::time_point created_at;
  Clock::time_point expires_at;
  bool opened = false;  // its registration page has been served
};

// What a waiting poll is told, once.
struct PollDelivery {
  enum class Kind {
    kResult,   // a registration's public result
    kClosed,   // the registration expired while the poll waited
    kPending,  // the poll's time-out came first
    kGone,     // its client had gone away, and another poll of it took its place
  };
  Kind kind = Kind::kPending;
  std::shared_ptr<const engine::ServerSetupResult> result;  // with kResult
};

using PollWaiter = std::function<void(PollDelivery)>;

// A poll that is to wait for a registration's result.
struct Poller {
  std::string client_address;  // counted against the client's share of waiting polls
  PollWaiter waiter;           // called exactly once, unless `Wait` says otherwise
  // True once the poll's client is known to have gone away; may be empty
  // (never known). Called with the store's lock held: it must be quick and
  // must not call into the store.
  std::function<bool()> gone;
};

class PendingRegistrationStore {
 public:
  enum class InsertStatus { kInserted, kFull, kClientFull };
  enum class WaitStatus {
    kWaiting,     // the waiter was kept; it is called later
    kDelivered,   // a queued result was handed to the waiter at once
    kNotFound,    // no such code (the waiter is not called)
    kExpired,     // the record had expired and was taken out (the waiter is not called)
    kBusy,        // too many polls wait already (the waiter is not called)
    kClientBusy,  // the client's share of waiting polls is taken (the waiter is not called)
  };
  enum class DeliverStatus {
    kToPoll,    // a waiting poll took the result; the record left
    kQueued,    // no poll waits; the result waits in the queue
    kReplaced,  // the queue held an earlier result; the new one took its place
    kNotFound,
  };

  virtual ~PendingRegistrationStore() = default;

  // Adds `entry` under its code and takes a slot for its client address,
  // unless the total cap or the client's share is reached.
  virtual InsertStatus Insert(PendingServerRegistration entry) = 0;
  // Gives back the slot of one insert for `client_address`; called once per
  // successful insert, by its expiry task.
  virtual void ReleaseSlot(std::string_view client_address) = 0;

  // Notes that the registration page of `code` was served.
  virtual void MarkOpened(std::string_view code) = 0;
  // A copy of the record under `code`, if any (expired or not).
  virtual std::optional<PendingServerRegistration> Find(std::string_view code) const = 0;
  // Takes the record out (its queue is dropped and a waiting poll is told
  // "closed"). False when there was none.
  virtual bool Remove(std::string_view code) = 0;

  // A poll for `code` at `now`: see WaitStatus. `poll_id` names this poll for
  // its `TimeOut`; ids are never reused. At the client's share, its polls
  // whose client has gone are answered "gone" first, to make room.
  virtual WaitStatus Wait(std::string_view code, uint64_t poll_id, Poller poller,
                          PendingServerRegistration::Clock::time_point now) = 0;
  // The time-out of poll `poll_id`: if it still waits, it is answered with a
  // result that waits in the queue (taking the record out), else "pending".
  // Does nothing when the poll was answered already.
  virtual void TimeOut(std::string_view code, uint64_t poll_id) = 0;
  // The client of poll `poll_id` has gone away: if the poll still waits, it
  // is answered "gone" and its place is given back at once (a result that
  // comes later waits in the queue). By default nothing is done: the poll
  // keeps its place until its time-out, or until its client needs it.
  virtual void Abandon(std::string_view code, uint64_t poll_id) {
    (void)code;
    (void)poll_id;
  }

  // A registration's result for `code` (its expiry is not checked). A
  // current poll whose client has gone is answered "gone", and the result
  // is queued for the next poll.
  virtual DeliverStatus Deliver(std::string_view code,
                                std::shared_ptr<const engine::ServerSetupResult> result) = 0;

  // Reserves the record's registration token for one registration: true when
  // the record lives at `now`, its token equals `token` (constant time) and
  // no registration holds or has used it. `ReleaseToken` gives it back after
  // a registration that failed.
  virtual bool ClaimToken(std::string_view code, std::string_view token,
                          PendingServerRegistration::Clock::time_point now) = 0;
  virtual void ReleaseToken(std::string_view code) = 0;

  // Records in the store now; slots held now; polls waiting now, in all and
  // of one client address.
  virtual size_t Size() const = 0;
  virtual size_t Slots() const = 0;
  virtual size_t Waiting() const = 0;
  virtual size_t Waiting(std::string_view client_address) const = 0;
};

class MemoryPendingRegistrationStore final : public PendingRegistrationStore {
 public:
  static constexpr size_t kDefaultMaxTotal = 10000;
  // A ZELK server sets itself up once; a handful at once is plenty.
  static constexpr size_t kDefaultMaxPerClient = 8;
  static constexpr size_t kDefaultMaxWaiting = 1000;
  // One waiting poll for each registration a client may hold.
  static constexpr size_t kDefaultMaxWaitingPerClient = kDefaultMaxPerClient;
  static constexpr size_t kSlotsPerEntry = 4;

  explicit MemoryPendingRegistrationStore(
      size_t max_total = kDefaultMaxTotal, size_t max_per_client = kDefaultMaxPerClient,
      size_t max_waiting = kDefaultMaxWaiting,
      size_t max_waiting_per_client = kDefaultMaxWaitingPerClient);

  InsertStatus Insert(PendingServerRegistration entry) override;
  void ReleaseSlot(std::string_view client_address) override;
  void MarkOpened(std::string_view code) override;
  std::optional<PendingServerRegistration> Find(std::string_view code) const override;
  bool Remove(std::string_view code) override;
  WaitStatus Wait(std::string_view code, uint64_t poll_id, Poller poller,
                  PendingServerRegistration::Clock::time_point now) override;
  void TimeOut(std::string_view code, uint64_t poll_id) override;
  void Abandon(std::string_view code, uint64_t poll_id) override;
  DeliverStatus Deliver(std::string_view code,
                        std::shared_ptr<const engine::ServerSetupResult> result) override;
  bool ClaimToken(std::string_view code, std::string_view token,
                  PendingServerRegistration::Clock::time_point now) override;
  void ReleaseToken(std::string_view code) override;
  size_t Size() const override;
  size_t Slots() const override;
  size_t Waiting() const override;
  size_t Waiting(std::string_view client_address) const override;

 private:
  struct Record {
    PendingServerRegistration entry;
    // The result queue, capacity 1.
    std::shared_ptr<const engine::ServerSetupResult> queued;
    // The current poll (0: none).
    uint64_t poll_id = 0;
    // A registration holds or has used the registration token.
    bool token_claimed = false;
  };

  // With the lock held: takes the record out and returns its current poll's
  // waiter (to be told "closed"), if any.
  PollWaiter removeLocked(std::map<std::string, Record, std::less<>>::iterator it);
  // With the lock held: erases the record and gives its client's place back.
  void eraseLocked(std::map<std::string, Record, std::less<>>::iterator it);
  // With the lock held: takes poll `poll_id` out of the waiting polls (and
  // clears it as its record's current poll); its waiter, to be called
  // outside the lock, or none when it does not wait.
  PollWaiter takeWaiterLocked(uint64_t poll_id);
  // With the lock held: takes out the waiting polls of `client_address`
  // whose client has gone; their waiters, to be told "gone".
  std::vector<PollWaiter> takeGoneLocked(std::string_view client_address);

  const size_t max_total_;
  const size_t max_per_client_;
  const size_t max_waiting_;
  const size_t max_waiting_per_client_;
  mutable std::mutex mutex_;
  std::map<std::string, Record, std::less<>> by_code_;
  // Every poll not yet answered, current or replaced by a later one.
  struct Waiter {
    std::string code;
    Poller poller;
  };
  std::map<uint64_t, Waiter> waiters_;
  // The waiting polls of each client address.
  std::map<std::string, std::set<uint64_t>, std::less<>> waiting_by_client_;
  std::map<std::string, size_t, std::less<>> entries_by_client_;
  size_t slots_ = 0;
};

}  // namespace qor99::enrol
