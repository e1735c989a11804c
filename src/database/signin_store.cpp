/*
 * Keeps pending sign-ins as database rows and turns what each statement returns into the store's
 * answers. A row is inserted, may be claimed for a callback and released with or without a result,
 * and leaves by a take or a sweep. The conditions for these steps sit in the SQL, not in an
 * earlier read made here. The mutex guards only `slots_` and is not held during a database call.
 */
#include "database/signin_store.h"

#include "database/wall_clock.h"

namespace qor99::database {
namespace {

using signin::AuthResult;
using signin::PendingAuth;

// The columns every reading statement returns, in this order.
#define QOR99_SIGNIN_COLUMNS                                                              \
  "code, username, server_addr, server_id, callback_url, client_address,"                 \
  " (extract(epoch FROM created_at) * 1000000)::bigint,"                                  \
  " (extract(epoch FROM expires_at) * 1000000)::bigint, result_success, result_username," \
  " callback_in_flight, failed_approvals"

// Held until the transaction commits or rolls back, so there is no unlock to forget. It binds only
// transactions that ask for the same number; a new statement that adds rows must take it too for
// the caps to hold.
constexpr Statement kLock{"signin_lock", "SELECT pg_advisory_xact_lock(72909902)"};
// Both counts come from one scan. `now()` is the time the transaction began, so a row that expires
// while an insert waits for the lock still counts.
constexpr Statement kCounts{"signin_counts",
                            "SELECT count(*), count(*) FILTER (WHERE client_address = $1)"
                            " FROM signin_pending WHERE expires_at > now()"};
// A code already in the table is overwritten whole. The result, the claim and the failure count
// are reset with it, or the new sign-in would inherit the old one's outcome.
constexpr Statement kInsert{
    "signin_insert",
    "INSERT INTO signin_pending (code, username, server_addr, server_id, callback_url,"
    " client_address, created_at, expires_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, to_timestamp($7::bigint / 1000000.0),"
    " to_timestamp($8::bigint / 1000000.0))"
    " ON CONFLICT (code) DO UPDATE SET username = EXCLUDED.username,"
    " server_addr = EXCLUDED.server_addr, server_id = EXCLUDED.server_id,"
    " callback_url = EXCLUDED.callback_url, client_address = EXCLUDED.client_address,"
    " created_at = EXCLUDED.created_at, expires_at = EXCLUDED.expires_at,"
    " result_success = NULL, result_username = NULL, callback_in_flight = false,"
    " failed_approvals = 0"};
// The database does the addition, so two failures at once both count. The value returned is the
// one after it: a row at 2 gives 3.
constexpr Statement kFailure{"signin_failure",
                             "UPDATE signin_pending SET failed_approvals = failed_approvals + 1"
                             " WHERE code = $1 RETURNING failed_approvals"};
// Does not look at the expiry: an expired row is found until something deletes it, and the reader
// has `expires_at` to judge by.
constexpr Statement kFind{"signin_find",
                          "SELECT " QOR99_SIGNIN_COLUMNS " FROM signin_pending WHERE code = $1"};
constexpr Statement kTake{
    "signin_take", "DELETE FROM signin_pending WHERE code = $1 RETURNING " QOR99_SIGNIN_COLUMNS};
// A row whose result has not arrived is left in place, where `kTake` would delete it.
constexpr Statement kTakeWithResult{
    "signin_take_result",
    "DELETE FROM signin_pending WHERE code = $1"
    " AND result_success IS NOT NULL RETURNING " QOR99_SIGNIN_COLUMNS};
// One statement: the conditional update, and the row as it was before it.
constexpr Statement kClaim{
    "signin_claim",
    "WITH claimed AS (UPDATE signin_pending SET callback_in_flight = true"
    " WHERE code = $1 AND NOT callback_in_flight AND result_success IS NULL RETURNING 1)"
    " SELECT (SELECT count(*) FROM claimed), callback_in_flight, result_success IS NOT NULL"
    " FROM signin_pending WHERE code = $1"};
// Clears only the claim. A result already waiting is kept; without one, the callback can be
// claimed again.
constexpr Statement kReleaseEmpty{"signin_release",
                                  "UPDATE signin_pending SET callback_in_flight = false"
                                  " WHERE code = $1 RETURNING 1"};
// The result goes in only when none waits; the row as it was tells which.
constexpr Statement kReleaseWithResult{
    "signin_release_result",
    "WITH stored AS (UPDATE signin_pending SET callback_in_flight = false,"
    " result_success = CASE WHEN result_success IS NULL THEN $2::boolean ELSE result_success END,"
    " result_username = CASE WHEN result_success IS NULL THEN $3 ELSE result_username END"
    " WHERE code = $1 RETURNING 1)"
    " SELECT (SELECT count(*) FROM stored), result_success IS NOT NULL"
    " FROM signin_pending WHERE code = $1"};
// Counts expired rows too, unlike `kCounts`, so this number can exceed the cap on live ones.
constexpr Statement kSize{"signin_size", "SELECT count(*) FROM signin_pending"};
// With a grace of 60, a row that expired at 12:00:00 is deleted only after 12:01:00.
constexpr Statement kSweep{"signin_sweep",
                           "DELETE FROM signin_pending"
                           " WHERE expires_at < now() - make_interval(secs => $1::bigint)"
                           " RETURNING " QOR99_SIGNIN_COLUMNS};
#undef QOR99_SIGNIN_COLUMNS

using Steady = PendingAuth::Clock;

int64_t toWall(Steady::time_point time) { return ToWallMicros(time); }
Steady::time_point fromWall(int64_t microseconds) { return FromWallMicros(microseconds); }

// The indexes follow the order of `QOR99_SIGNIN_COLUMNS`; a column added in the middle of that
// list shifts all the later ones here.
PendingAuth readRow(const Rows& rows, size_t row) {
  PendingAuth entry;
  entry.code = rows.Text(row, 0);
  entry.username = rows.Text(row, 1);
  entry.server_addr = rows.Text(row, 2);
  entry.server_id = rows.Text(row, 3);
  entry.callback_url = rows.Text(row, 4);
  entry.client_address = rows.Text(row, 5);
  entry.created_at = fromWall(rows.Integer(row, 6));
  entry.expires_at = fromWall(rows.Integer(row, 7));
  // A null `result_success` means that no result waits. The username beside it is read only when
  // there is one, so its own null is not touched.
  if (!rows.IsNull(row, 8))
    entry.result = AuthResult{rows.Boolean(row, 8), std::string(rows.Text(row, 9))};
  entry.callback_in_flight = rows.Boolean(row, 10);
  entry.failed_approvals = static_cast<size_t>(rows.Integer(row, 11));
  return entry;
}

}  // namespace

DatabasePendingAuthStore::DatabasePendingAuthStore(Pool& pool, size_t max_total,
                                                   size_t max_per_client, Console console)
    : pool_(pool),
      max_total_(max_total),
      max_per_client_(max_per_client),
      console_(std::move(console)) {}

void DatabasePendingAuthStore::report(const Error& error) const {
  if (console_) console_("Database error: " + error.Message());
}

// Refuses in two stages: the slots of this instance first, without a database call, then the
// shared caps inside the transaction. A slot is taken only once the row is stored.
signin::PendingAuthStore::InsertStatus DatabasePendingAuthStore::Insert(PendingAuth entry) {
  {
    std::lock_guard lock(mutex_);
    if (slots_ >= max_total_ * signin::MemoryPendingAuthStore::kSlotsPerEntry)
      return InsertStatus::kFull;
  }
  // Lives outside the transaction because a refusal is not an error: the body returns success with
  // nothing written, and this variable carries the reason out.
  InsertStatus status = InsertStatus::kInserted;
  Result<> done = pool_.Transaction([&](Connection& connection) -> Result<> {
    // Must come before the count. Otherwise two inserts could both see one free place and both
    // take it.
    if (Result<Rows> locked = connection.Run(kLock, {}); !locked)
      return std::unexpected(locked.error());
    const Param client(entry.client_address);
    Result<Rows> counts = connection.Run(kCounts, std::span(&client, 1));
    if (!counts) return std::unexpected(counts.error());
    // The new row is not in the count yet, hence `>=`: with a cap of 3, two live rows let it in
    // and three do not. This test comes first, so when both caps are reached the answer is
    // `kFull`.
    if (static_cast<size_t>(counts->Integer(0, 0)) >= max_total_) {
      status = InsertStatus::kFull;
      return {};
    }
    if (static_cast<size_t>(counts->Integer(0, 1)) >= max_per_client_) {
      status = InsertStatus::kClientFull;
      return {};
    }
    const Param params[] = {Param(entry.code),
                            Param(entry.username),
                            Param(entry.server_addr),
                            Param(entry.server_id),
                            Param(entry.callback_url),
                            Param(entry.client_address),
                            Param::Integer(toWall(entry.created_at)),
                            Param::Integer(toWall(entry.expires_at))};
    Result<Rows> inserted = connection.Run(kInsert, params);
    if (!inserted) return std::unexpected(inserted.error());
    return {};
  });
  // A database failure looks to the caller like a full store, and no slot is taken for it.
  if (!done) {
    report(done.error());
    return InsertStatus::kFull;
  }
  // Each `kInserted` must be matched by one `ReleaseSlot`. Taking or sweeping the row does not
  // give the slot back, and slots never released would in time make every insert answer `kFull`.
  if (status == InsertStatus::kInserted) {
    std::lock_guard lock(mutex_);
    ++slots_;
  }
  return status;
}

// Slots are counted for the instance as a whole, so the client address is not used. The count
// stops at 0, since an unsigned wrap to a huge number would block all inserts.
void DatabasePendingAuthStore::ReleaseSlot(std::string_view) {
  std::lock_guard lock(mutex_);
  if (slots_ > 0) --slots_;
}

// 0 means that the code has no row or the call failed.
size_t DatabasePendingAuthStore::RecordFailure(std::string_view code) {
  Result<Rows> rows = pool_.Run(kFailure, {Param(code)});
  if (!rows) {
    report(rows.error());
    return 0;
  }
  return rows->Size() == 0 ? 0 : static_cast<size_t>(rows->Integer(0, 0));
}

std::optional<PendingAuth> DatabasePendingAuthStore::Find(std::string_view code) const {
  Result<Rows> rows = pool_.Run(kFind, {Param(code)});
  if (!rows) report(rows.error());
  if (!rows || rows->Size() == 0) return std::nullopt;
  return readRow(*rows, 0);
}

std::optional<PendingAuth> DatabasePendingAuthStore::Take(std::string_view code) {
  Result<Rows> rows = pool_.Run(kTake, {Param(code)});
  if (!rows) report(rows.error());
  if (!rows || rows->Size() == 0) return std::nullopt;
  return readRow(*rows, 0);
}

// An empty answer covers an unknown code, a sign-in still without a result and a failed call;
// `Find` tells the first two apart.
std::optional<PendingAuth> DatabasePendingAuthStore::TakeWithResult(std::string_view code) {
  Result<Rows> rows = pool_.Run(kTakeWithResult, {Param(code)});
  if (!rows) report(rows.error());
  if (!rows || rows->Size() == 0) return std::nullopt;
  return readRow(*rows, 0);
}

// A row whose claim flag is already set answers `kBusy`, even when it also holds a result, because
// the flag is read before the result is considered.
signin::PendingAuthStore::ClaimStatus DatabasePendingAuthStore::ClaimCallback(
    std::string_view code) {
  Result<Rows> rows = pool_.Run(kClaim, {Param(code)});
  if (!rows) report(rows.error());
  if (!rows || rows->Size() == 0) return ClaimStatus::kGone;
  // The count must be tested first: the other columns show the row as it was before the update, so
  // the winner still reads its own flag as false.
  if (rows->Integer(0, 0) == 1) return ClaimStatus::kClaimed;
  if (rows->Boolean(0, 1)) return ClaimStatus::kBusy;
  return ClaimStatus::kApproved;
}

signin::PendingAuthStore::PutStatus DatabasePendingAuthStore::ReleaseCallback(
    std::string_view code, std::optional<AuthResult> result) {
  if (!result) {
    Result<Rows> rows = pool_.Run(kReleaseEmpty, {Param(code)});
    if (!rows) report(rows.error());
    // `kStored` here says only that the row exists and its claim is cleared; no result was
    // written.
    return rows && rows->Size() > 0 ? PutStatus::kStored : PutStatus::kGone;
  }
  // The claim is cleared whether or not the result goes in. If a success for "a" waits and a
  // failure for "b" arrives, the row keeps the success for "a" and the answer is `kFull`.
  Result<Rows> rows = pool_.Run(
      kReleaseWithResult, {Param(code), Param::Boolean(result->success), Param(result->username)});
  if (!rows) report(rows.error());
  if (!rows || rows->Size() == 0) return PutStatus::kGone;
  // The row as it was: a result already waiting means this one was dropped.
  return rows->Boolean(0, 1) ? PutStatus::kFull : PutStatus::kStored;
}

size_t DatabasePendingAuthStore::Size() const {
  Result<Rows> rows = pool_.Run(kSize, {});
  if (!rows) {
    report(rows.error());
    return 0;
  }
  return static_cast<size_t>(rows->Integer(0, 0));
}

size_t DatabasePendingAuthStore::Slots() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

// The rows are returned by the DELETE itself, so two instances sweeping at once do not both get
// the same one. An empty list can also mean a failed call. `slots_` is left alone.
std::vector<PendingAuth> DatabasePendingAuthStore::SweepExpired(std::chrono::seconds grace) {
  std::vector<PendingAuth> swept;
  Result<Rows> rows = pool_.Run(kSweep, {Param::Integer(grace.count())});
  if (!rows) {
    report(rows.error());
    return swept;
  }
  for (size_t i = 0; i < rows->Size(); ++i) swept.push_back(readRow(*rows, i));
  return swept;
}

}  // namespace qor99::database
