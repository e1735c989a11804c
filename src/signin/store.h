// Pending sign-ins of ZELK servers (`pendingAuths`): the records and the store.
//
// A sign-in is created by init and lives in memory only. It leaves the store in
// exactly one way, by one of the `Take*` operations; whoever's call took it out
// owns it (and its waiting result) from then on, so a result is never handed
// out twice and a result put into a sign-in that has already left is dropped.
//
// The store also keeps the service safe from callers that open sign-ins
// without end. The sign-ins in the store are counted in total and per client
// address, and an insert beyond the total cap or the client's share is
// refused; a sign-in that leaves (cancelled, approved and collected, expired)
// gives its place back at once. Every insert also holds a slot until its
// expiry task has run and released it, whenever the sign-in left, and the
// slots are capped too (at `kSlotsPerEntry` times the total cap), so a loop of
// init and cancel cannot grow the timer queue without bound.
//
// Thread safety: every operation may be called from any thread; each is
// atomic with respect to the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qor99::signin {

// The outcome of an approval, waiting for a ZELK server that polls.
// JSON (should it be written): "success", "username", and "pepper",
// "knock_words", "server_fingerprint", "reason" left out when empty; only
// `success` and `username` are ever filled.
struct AuthResult {
  bool success = false;
  std::string username;
};

// One pending sign-in. Never serialised.
struct PendingAuth {
  using Clock = std::chrono::steady_clock;

  std::string code;            // 64 lower-case hex digits
  std::string username;        // firstname.lastname:word1-word2.kavo
  std::string server_addr;     // host or host:port of the ZELK server
  std::string server_id;       // as the ZELK server gave it; may be empty
  std::string callback_url;    // "http://<server_addr>/auth-callback/<code>"
  std::string client_address;  // who opened it (for the per-client share)
  Clock::time_point created_at;
  Clock::time_point expires_at;
  // The result queue, capacity 1: empty or one waiting result.
  std::optional<AuthResult> result;
  // Set while an approval's callback to the ZELK server is under way, so a
  // second approval does not call back again.
  bool callback_in_flight = false;
  // Approvals of this sign-in refused because they did not prove the username.
  size_t failed_approvals = 0;
};

// The operations the sign-in flow needs; one implementation keeps everything
// in memory.
class PendingAuthStore {
 public:
  enum class InsertStatus { kInserted, kFull, kClientFull };
  enum class ClaimStatus { kClaimed, kGone, kBusy, kApproved };
  enum class PutStatus { kStored, kFull, kGone };

  virtual ~PendingAuthStore() = default;

  // Adds `entry` under its code (replacing any entry with that code) and takes
  // a slot, unless the total cap, the client's share or the slots' cap is
  // reached.
  virtual InsertStatus Insert(PendingAuth entry) = 0;
  // Gives back the slot taken by an insert for `client_address`. Called once
  // per successful insert, by its expiry task.
  virtual void ReleaseSlot(std::string_view client_address) = 0;
  // Counts one failed approval of the sign-in under `code`; the count so far,
  // or 0 when there is no such sign-in.
  virtual size_t RecordFailure(std::string_view code) = 0;

  // A copy of the entry under `code`, if any.
  virtual std::optional<PendingAuth> Find(std::string_view code) const = 0;
  // Takes the entry out; the caller owns it from then on.
  virtual std::optional<PendingAuth> Take(std::string_view code) = 0;
  // Takes the entry out when one result waits in its queue.
  virtual std::optional<PendingAuth> TakeWithResult(std::string_view code) = 0;

  // Marks the entry's callback as under way; kBusy when it already is, and
  // kApproved when an approval has already left its result in the queue (a
  // sign-in is approved, and called back, once).
  virtual ClaimStatus ClaimCallback(std::string_view code) = 0;
  // Ends a claimed callback that failed and puts `result` into the queue
  // without waiting: kFull when one already waits, kGone when the entry has
  // left meanwhile (the result is dropped then).
  virtual PutStatus ReleaseCallback(std::string_view code, std::optional<AuthResult> result) = 0;

  // Entries in the store now.
  virtual size_t Size() const = 0;
  // Slots held now (entries plus those that left before their expiry task ran).
  virtual size_t Slots() const = 0;
};

class MemoryPendingAuthStore final : public PendingAuthStore {
 public:
  // About 0.6 KiB a sign-in with its expiry task (bench/signin): 10 000
  // sign-ins cost about 6 MiB. A ZELK server opens a handful at once.
  static constexpr size_t kDefaultMaxTotal = 10000;
  static constexpr size_t kDefaultMaxPerClient = 32;
  static constexpr size_t kSlotsPerEntry = 4;

  explicit MemoryPendingAuthStore(size_t max_total = kDefaultMaxTotal,
                                  size_t max_per_client = kDefaultMaxPerClient);

  InsertStatus Insert(PendingAuth entry) override;
  void ReleaseSlot(std::string_view client_address) override;
  size_t RecordFailure(std::string_view code) override;
  std::optional<PendingAuth> Find(std::string_view code) const override;
  std::optional<PendingAuth> Take(std::string_view code) override;
  std::optional<PendingAuth> TakeWithResult(std::string_view code) override;
  ClaimStatus ClaimCallback(std::string_view code) override;
  PutStatus ReleaseCallback(std::string_view code, std::optional<AuthResult> result) override;
  size_t Size() const override;
  size_t Slots() const override;

 private:
  const size_t max_total_;
  const size_t max_per_client_;
  mutable std::mutex mutex_;
  // Removes the entry and gives its place back (with the lock held).
  PendingAuth takeLocked(std::map<std::string, PendingAuth, std::less<>>::iterator found);

  std::map<std::string, PendingAuth, std::less<>> by_code_;
  std::map<std::string, size_t, std::less<>> entries_by_client_;
  size_t slots_ = 0;
};

}  // namespace qor99::signin
