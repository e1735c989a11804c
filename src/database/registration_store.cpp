/*
 * Keeps pending server registrations in a shared PostgreSQL table, so several instances can serve
 * one registration, while the callbacks of waiting polls stay in this process's memory. A row
 * holds the sealed token, the name of the poll waiting on it and, once delivered, the sealed
 * result; the DELETE that removes a row with its result decides who hands that result out. A poll
 * of another instance is reached through pg_notify, which ends in Notified there. take_mutex_
 * covers a database step together with its change to polls_, and mutex_ guards polls_ and slots_
 * briefly. Where both are needed, take_mutex_ comes first, and mutex_ is not held during a
 * database call.
 */
#include "database/registration_store.h"

#include <cstring>
#include <set>

#include "common/secure.h"
#include "crypto/crypto.h"
#include "database/wall_clock.h"

namespace qor99::database {
namespace {

using engine::ServerSetupResult;
using enrol::PendingServerRegistration;
using enrol::PollDelivery;
using enrol::PollWaiter;

// Passed with the registration code to key_.Seal on writing and to key_.Open on reading, so both
// sides must keep using the same constant for a column.
constexpr const char* kTokenColumn = "registration_pending.token";
constexpr const char* kResultColumn = "registration_pending.result";

// Find reads these columns by position: token is 3, the two times are 4 and 5 and opened is 6, so
// a change of order here must be made there too. The times come out as whole microseconds since
// the Unix epoch. It is a macro because it is joined to the neighbouring string literals at
// compile time.
#define QOR99_REGISTRATION_COLUMNS                       \
  "code, address, client_address, token,"                \
  " (extract(epoch FROM created_at) * 1000000)::bigint," \
  " (extract(epoch FROM expires_at) * 1000000)::bigint, opened"

// Makes count-then-insert one step across instances: without it two inserts could both count one
// free place and both take it. PostgreSQL lets go of the lock when the transaction ends, by commit
// or rollback. The number matters only in that every instance must use the same one.
constexpr Statement kLock{"registration_lock", "SELECT pg_advisory_xact_lock(72909903)"};
// Expired rows that have not been swept yet take up no place in either limit. Column 0 is the
// total, column 1 the share of the client address in $1.
constexpr Statement kCounts{"registration_counts",
                            "SELECT count(*), count(*) FILTER (WHERE client_address = $1)"
                            " FROM registration_pending WHERE expires_at > now()"};
// A code that is already in the table starts afresh: the claim, the waiting poll and a stored
// result of the old row are cleared along with the new values. Dividing by 1000000.0 rather than
// an integer keeps the fraction, so 1500000 microseconds become 1.5 seconds.
constexpr Statement kInsert{
    "registration_insert",
    "INSERT INTO registration_pending (code, address, client_address, token, created_at,"
    " expires_at) VALUES ($1, $2, $3, $4, to_timestamp($5::bigint / 1000000.0),"
    " to_timestamp($6::bigint / 1000000.0))"
    " ON CONFLICT (code) DO UPDATE SET address = EXCLUDED.address,"
    " client_address = EXCLUDED.client_address, token = EXCLUDED.token,"
    " created_at = EXCLUDED.created_at, expires_at = EXCLUDED.expires_at, opened = false,"
    " token_claimed = false, poll = NULL, result = NULL"};
constexpr Statement kMarkOpened{"registration_opened",
                                "UPDATE registration_pending SET opened = true WHERE code = $1"};
constexpr Statement kFind{"registration_find", "SELECT " QOR99_REGISTRATION_COLUMNS
                                               " FROM registration_pending WHERE code = $1"};
constexpr Statement kExists{"registration_exists",
                            "SELECT 1 FROM registration_pending WHERE code = $1"};
// Returns the poll name from the deleted row, since after this statement nothing else tells Remove
// whom to inform.
constexpr Statement kRemove{"registration_remove",
                            "DELETE FROM registration_pending WHERE code = $1 RETURNING poll"};
// The poll waits only when no result does and the registration lives at $3.
constexpr Statement kWait{
    "registration_wait",
    "UPDATE registration_pending SET poll = CASE WHEN result IS NULL"
    " AND expires_at >= to_timestamp($3::bigint / 1000000.0) THEN $2 ELSE poll END"
    " WHERE code = $1"
    " RETURNING expires_at < to_timestamp($3::bigint / 1000000.0), result IS NOT NULL"};
// Whoever's DELETE removes the row hands its result out; $2 NULL: any poll.
constexpr Statement kTake{"registration_take",
                          "DELETE FROM registration_pending WHERE code = $1"
                          " AND result IS NOT NULL AND ($2::text IS NULL OR poll = $2)"
                          " RETURNING result"};
// The test on poll keeps a poll that leaves late from wiping the name of a newer poll that has
// taken its place in the row.
constexpr Statement kLeave{"registration_leave",
                           "UPDATE registration_pending SET poll = NULL"
                           " WHERE code = $1 AND poll = $2"};
// The result goes in; the row as it was tells whether one waited already.
constexpr Statement kDeliver{
    "registration_deliver",
    "UPDATE registration_pending AS r SET result = $2"
    " FROM (SELECT code, result IS NOT NULL AS had FROM registration_pending"
    " WHERE code = $1 FOR UPDATE) AS old"
    " WHERE r.code = old.code RETURNING old.had, r.poll"};
// The payload is the bare registration code, which is what Notified expects.
constexpr Statement kNotify{"registration_notify", "SELECT pg_notify('qor99_registrations', $1)"};
// The second column is true while the token is unclaimed and the registration has not expired at
// the caller's time $2.
constexpr Statement kToken{
    "registration_token",
    "SELECT token, NOT token_claimed AND expires_at >= to_timestamp($2::bigint / 1000000.0)"
    " FROM registration_pending WHERE code = $1"};
// The condition on token_claimed decides between simultaneous claims: the second UPDATE waits for
// the first, sees the flag set and returns no row.
constexpr Statement kClaim{"registration_claim",
                           "UPDATE registration_pending SET token_claimed = true"
                           " WHERE code = $1 AND NOT token_claimed RETURNING 1"};
constexpr Statement kRelease{"registration_release",
                             "UPDATE registration_pending SET token_claimed = false"
                             " WHERE code = $1"};
constexpr Statement kSize{"registration_size", "SELECT count(*) FROM registration_pending"};
// Two kinds of row go: those expired for longer than the grace $1, and those never opened that are
// older than $1 + $2, expired or not. With a grace of 60 and 600 for unopened rows, an unopened
// one goes once it is over 660 seconds old. Ages are measured by the database's clock, not the
// caller's.
constexpr Statement kSweep{
    "registration_sweep",
    "DELETE FROM registration_pending"
    " WHERE expires_at < now() - make_interval(secs => $1::bigint)"
    " OR (NOT opened AND created_at < now() - make_interval(secs => $1::bigint + $2::bigint))"
    " RETURNING code, poll"};
#undef QOR99_REGISTRATION_COLUMNS

// A result as length-prefixed fields (4 bytes, big-endian, then the bytes).
void put(SecureBytes& out, ByteView field) {
  // The length must fit in 32 bits. A field of 300 bytes is preceded by 00 00 01 2C.
  const auto size = static_cast<uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(size >> shift));
  out.insert(out.end(), field.begin(), field.end());
}

// The order of the fields is the stored format, and decodeResult reads them back by position. A
// field added, dropped or moved must change in both functions, and results already stored in the
// old layout would then be refused or misread.
SecureBytes encodeResult(const ServerSetupResult& result) {
  SecureBytes out;
  put(out, AsBytes(result.server_id));
  put(out, AsBytes(result.fingerprint));
  put(out, AsBytes(result.device_name));
  put(out, result.dilithium_public);
  put(out, result.ed25519_public);
  put(out, result.dilithium_private);
  put(out, result.ed25519_private);
  put(out, result.pepper);
  put(out, AsBytes(result.master_mnemonic.View()));
  return out;
}

// Accepts exactly the nine fields of encodeResult. The fields are views into `in` until they are
// copied into the result, so the returned object does not depend on the input buffer.
Result<std::shared_ptr<const ServerSetupResult>> decodeResult(ByteView in) {
  size_t at = 0;
  auto next = [&]() -> std::optional<ByteView> {
    // `at` never passes the end of the input, so this subtraction cannot wrap.
    if (in.size() - at < 4) return std::nullopt;
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size = (size << 8) | in[at + static_cast<size_t>(i)];
    at += 4;
    // Compares with what is left instead of adding to `at`, so a huge length cannot overflow. With
    // 10 bytes of input and a first length of 7, only 6 bytes remain and the decoding fails.
    if (in.size() - at < size) return std::nullopt;
    ByteView field = in.subspan(at, size);
    at += size;
    return field;
  };
  auto result = std::make_shared<ServerSetupResult>();
  std::optional<ByteView> fields[9];
  for (auto& field : fields) {
    field = next();
    if (!field) return Fail("registration result is malformed");
  }
  // Bytes left over after the ninth field mean another layout, so they are refused as well.
  if (at != in.size()) return Fail("registration result is malformed");
  result->server_id = AsText(*fields[0]);
  result->fingerprint = AsText(*fields[1]);
  result->device_name = AsText(*fields[2]);
  result->dilithium_public.assign(fields[3]->begin(), fields[3]->end());
  result->ed25519_public.assign(fields[4]->begin(), fields[4]->end());
  result->dilithium_private.assign(fields[5]->begin(), fields[5]->end());
  result->ed25519_private.assign(fields[6]->begin(), fields[6]->end());
  result->pepper.assign(fields[7]->begin(), fields[7]->end());
  result->master_mnemonic = SecureString(AsText(*fields[8]));
  return std::shared_ptr<const ServerSetupResult>(std::move(result));
}

// Names one store object so that its polls can be told from those of other instances in the shared
// table. The name is 16 hex digits, or the steady clock's count when no random bytes can be had;
// neither contains a colon, which pollName uses as its separator.
std::string newInstanceName() {
  Result<SecureBytes> random = crypto::RandomBytes(8);
  if (!random) return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  return HexEncode(*random);
}

}  // namespace

DatabasePendingRegistrationStore::DatabasePendingRegistrationStore(Pool& pool, const DataKey& key,
                                                                   size_t max_total,
                                                                   size_t max_per_client,
                                                                   size_t max_waiting,
                                                                   Console console)
    : pool_(pool),
      key_(key),
      max_total_(max_total),
      max_per_client_(max_per_client),
      max_waiting_(max_waiting),
      console_(std::move(console)),
      instance_(newInstanceName()) {}

// Errors end here as a console line, if a console was given. The methods then return an ordinary
// status: Insert says kFull, Find returns nothing and Size returns 0, so a caller cannot tell a
// failure from those cases by the return value.
void DatabasePendingRegistrationStore::report(const Error& error) const {
  if (console_) console_("Database error: " + error.Message());
}

// The form stored in the poll column, such as "<instance>:17". Remove and Deliver check the part
// up to the colon and parse the rest back into the id, so the three must agree.
std::string DatabasePendingRegistrationStore::pollName(uint64_t poll_id) const {
  return instance_ + ":" + std::to_string(poll_id);
}

// Checks this instance's slots first, then the shared limits inside a transaction that holds the
// advisory lock, and writes the row only if both allow it.
enrol::PendingRegistrationStore::InsertStatus DatabasePendingRegistrationStore::Insert(
    PendingServerRegistration entry) {
  {
    // Turns a full instance away before the work of sealing the token and going to the database.
    std::lock_guard lock(mutex_);
    if (slots_ >= max_total_ * Memory::kSlotsPerEntry) return InsertStatus::kFull;
  }
  Result<Bytes> token = key_.Seal(AsBytes(entry.token.View()), kTokenColumn, entry.code);
  if (!token) {
    report(token.error());
    return InsertStatus::kFull;
  }
  // Carries a refusal out of the transaction. Being over a limit is no error, so the lambda
  // returns success and the transaction commits without having written anything.
  InsertStatus status = InsertStatus::kInserted;
  Result<> done = pool_.Transaction([&](Connection& connection) -> Result<> {
    // Must come before the count: the count then sees the rows committed by the previous holder of
    // the lock.
    if (Result<Rows> locked = connection.Run(kLock, {}); !locked)
      return std::unexpected(locked.error());
    const Param client(entry.client_address);
    Result<Rows> counts = connection.Run(kCounts, std::span(&client, 1));
    if (!counts) return std::unexpected(counts.error());
    if (static_cast<size_t>(counts->Integer(0, 0)) >= max_total_) {
      status = InsertStatus::kFull;
      return {};
    }
    if (static_cast<size_t>(counts->Integer(0, 1)) >= max_per_client_) {
      status = InsertStatus::kClientFull;
      return {};
    }
    // Text and binary parameters only view their data; `entry` and `token` live until Run has
    // returned.
    const Param params[] = {Param(entry.code),
                            Param(entry.address),
                            Param(entry.client_address),
                            Param::Binary(*token),
                            Param::Integer(ToWallMicros(entry.created_at)),
                            Param::Integer(ToWallMicros(entry.expires_at))};
    Result<Rows> inserted = connection.Run(kInsert, params);
    if (!inserted) return std::unexpected(inserted.error());
    return {};
  });
  if (!done) {
    report(done.error());
    return InsertStatus::kFull;
  }
  // A slot is counted only once the row is committed. It stays taken until ReleaseSlot, whatever
  // becomes of the row meanwhile.
  if (status == InsertStatus::kInserted) {
    std::lock_guard lock(mutex_);
    ++slots_;
  }
  return status;
}

void DatabasePendingRegistrationStore::ReleaseSlot(std::string_view) {
  std::lock_guard lock(mutex_);
  // A release without a matching insert is ignored, because the unsigned counter would wrap below
  // zero.
  if (slots_ > 0) --slots_;
}

// An opened registration is no longer subject to the shorter limit for unopened ones in the sweep;
// only its expiry counts from then on.
void DatabasePendingRegistrationStore::MarkOpened(std::string_view code) {
  if (Result<Rows> rows = pool_.Run(kMarkOpened, {Param(code)}); !rows) report(rows.error());
}

// Returns expired registrations too, as long as they have not been swept; a caller that cares has
// to look at expires_at.
std::optional<PendingServerRegistration> DatabasePendingRegistrationStore::Find(
    std::string_view code) const {
  Result<Rows> rows = pool_.Run(kFind, {Param(code)});
  if (!rows) report(rows.error());
  if (!rows || rows->Size() == 0) return std::nullopt;
  Result<SecureBytes> token = key_.Open(rows->Binary(0, 3), kTokenColumn, code);
  if (!token) {
    report(token.error());
    return std::nullopt;
  }
  PendingServerRegistration entry;
  entry.code = rows->Text(0, 0);
  entry.address = rows->Text(0, 1);
  entry.client_address = rows->Text(0, 2);
  entry.token = SecureString(AsText(*token));
  entry.created_at = FromWallMicros(rows->Integer(0, 4));
  entry.expires_at = FromWallMicros(rows->Integer(0, 5));
  entry.opened = rows->Boolean(0, 6);
  return entry;
}

// Takes the poll out and hands its callback to one caller, so it cannot be answered twice. An
// unknown id gives an empty waiter. Callers hold take_mutex_ but not mutex_, which is locked here.
PollWaiter DatabasePendingRegistrationStore::forget(uint64_t poll_id) {
  std::lock_guard lock(mutex_);
  auto found = polls_.find(poll_id);
  if (found == polls_.end()) return {};
  PollWaiter waiter = std::move(found->second.waiter);
  polls_.erase(found);
  return waiter;
}

// Removes the registration and returns its result in one statement, so two callers can never both
// get it. Returns null when there is no row, no result yet, another poll is named in the row, or
// on an error. The row is gone once the DELETE has succeeded, even if opening or decoding the
// result then fails.
std::shared_ptr<const ServerSetupResult> DatabasePendingRegistrationStore::takeResult(
    std::string_view code, uint64_t poll_id) {
  const std::string name = pollName(poll_id);  // outlives the parameter that views it
  // Id 0 stands for "whichever poll is named", which Wait uses, so it cannot serve as the id of a
  // real poll here.
  const Param poll = poll_id == 0 ? Param::Null() : Param(name);
  Result<Rows> rows = pool_.Run(kTake, {Param(code), poll});
  if (!rows) report(rows.error());
  if (!rows || rows->Size() == 0) return nullptr;
  Result<SecureBytes> opened = key_.Open(rows->Binary(0, 0), kResultColumn, code);
  if (!opened) {
    report(opened.error());
    return nullptr;
  }
  Result<std::shared_ptr<const ServerSetupResult>> result = decodeResult(*opened);
  if (!result) {
    report(result.error());
    return nullptr;
  }
  return *result;
}

// The row goes first and its poll is told afterwards. A poll of this instance is called directly;
// for another instance a notification is sent, and Notified there finds the row missing and closes
// the poll.
bool DatabasePendingRegistrationStore::Remove(std::string_view code) {
  Result<Rows> rows = pool_.Run(kRemove, {Param(code)});
  if (!rows) report(rows.error());
  if (!rows || rows->Size() == 0) return false;
  if (!rows->IsNull(0, 0)) {
    const std::string_view poll = rows->Text(0, 0);
    if (poll.starts_with(instance_ + ":")) {
      PollWaiter waiter;
      {
        // Waits for a Wait that has already put its name in the row but not yet its callback in
        // polls_; otherwise forget would find nothing and that poll would miss the close.
        std::lock_guard take(take_mutex_);
        waiter = forget(std::stoull(std::string(poll.substr(instance_.size() + 1))));
      }
      if (waiter) waiter(PollDelivery{PollDelivery::Kind::kClosed, nullptr});
    } else if (Result<Rows> sent = pool_.Run(kNotify, {Param(code)}); !sent) {
      report(sent.error());
    }
  }
  return true;
}

// The waiter is kept for later on kWaiting and called before returning on kDelivered. With the
// other statuses it is dropped uncalled, and the status itself is the answer.
enrol::PendingRegistrationStore::WaitStatus DatabasePendingRegistrationStore::Wait(
    std::string_view code, uint64_t poll_id, enrol::Poller poller,
    PendingServerRegistration::Clock::time_point now) {
  PollWaiter waiter = std::move(poller.waiter);
  {
    // Both limits count only the polls held by this instance, and are checked before the row is
    // touched.
    std::lock_guard lock(mutex_);
    if (polls_.size() >= max_waiting_) return WaitStatus::kBusy;
    if (waitingLocked(poller.client_address) >= max_waiting_per_client_)
      return WaitStatus::kClientBusy;
  }
  std::shared_ptr<const ServerSetupResult> result;
  bool expired = false;
  {
    // No notification is handled between the row naming this poll and the
    // poll being kept here.
    std::lock_guard take(take_mutex_);
    // One UPDATE both names the poll and reports the state, so a result cannot slip in between.
    // The new name replaces an earlier poll's, and from then on only the newest poll can take the
    // result by its id. The temporary name lives until Run returns, which the viewing parameter
    // needs.
    Result<Rows> rows = pool_.Run(
        kWait, {Param(code), Param(pollName(poll_id)), Param::Integer(ToWallMicros(now))});
    if (!rows) report(rows.error());
    if (!rows || rows->Size() == 0) return WaitStatus::kNotFound;
    expired = rows->Boolean(0, 0);
    const bool has_result = rows->Boolean(0, 1);
    if (!expired && !has_result) {
      std::lock_guard lock(mutex_);
      polls_.insert_or_assign(
          poll_id, Poll{std::string(code), std::move(waiter), std::move(poller.client_address)});
      return WaitStatus::kWaiting;
    }
    // A result was waiting already, so this poll was not named in the row; 0 takes the result
    // whatever name stands there.
    if (!expired) result = takeResult(code, 0);
  }
  // Done after the block above because Remove locks take_mutex_ itself.
  if (expired) {
    // Any poll that waited for it is told "closed" by Remove.
    Remove(code);
    return WaitStatus::kExpired;
  }
  // Another call may have taken the result since the UPDATE reported it.
  if (!result) return WaitStatus::kNotFound;
  waiter(PollDelivery{PollDelivery::Kind::kResult, std::move(result)});
  return WaitStatus::kDelivered;
}

// Gives the poll a last chance at a result before it is sent off, then frees its name in the row.
// A poll that has already been answered is no longer in polls_, and nothing happens.
void DatabasePendingRegistrationStore::TimeOut(std::string_view code, uint64_t poll_id) {
  PollWaiter waiter;
  PollDelivery delivery;
  {
    std::lock_guard take(take_mutex_);
    {
      std::lock_guard lock(mutex_);
      if (!polls_.contains(poll_id)) return;
    }
    // A taken result deletes the row, so the name needs clearing only in the other branch.
    if (std::shared_ptr<const ServerSetupResult> result = takeResult(code, poll_id)) {
      delivery = PollDelivery{PollDelivery::Kind::kResult, std::move(result)};
    } else if (Result<Rows> left = pool_.Run(kLeave, {Param(code), Param(pollName(poll_id))});
               !left) {
      report(left.error());
    }
    waiter = forget(poll_id);
  }
  // Called with no lock held, so a callback may use the store again.
  if (waiter) waiter(std::move(delivery));
}

// Unlike TimeOut, does not try to take the result: the client is no longer there to receive it,
// and taking would delete it.
void DatabasePendingRegistrationStore::Abandon(std::string_view code, uint64_t poll_id) {
  PollWaiter waiter;
  {
    std::lock_guard take(take_mutex_);
    {
      std::lock_guard lock(mutex_);
      if (!polls_.contains(poll_id)) return;
    }
    // The poll leaves its row; a result there already, or one that comes
    // later, waits for the client's next poll.
    const std::string name = pollName(poll_id);  // outlives the parameter that views it
    if (Result<Rows> left = pool_.Run(kLeave, {Param(code), Param(name)}); !left) {
      report(left.error());
    }
    waiter = forget(poll_id);
  }
  if (waiter) waiter(PollDelivery{PollDelivery::Kind::kGone, nullptr});
}

// Stores the result in the row first and only then looks for a poll, so a result that nobody is
// waiting for, or whose poll has just left, is kept for the next one.
enrol::PendingRegistrationStore::DeliverStatus DatabasePendingRegistrationStore::Deliver(
    std::string_view code, std::shared_ptr<const ServerSetupResult> result) {
  const SecureBytes encoded = encodeResult(*result);
  Result<Bytes> sealed = key_.Seal(encoded, kResultColumn, code);
  if (!sealed) {
    report(sealed.error());
    return DeliverStatus::kNotFound;
  }
  Result<Rows> rows = pool_.Run(kDeliver, {Param(code), Param::Binary(*sealed)});
  if (!rows) report(rows.error());
  if (!rows || rows->Size() == 0) return DeliverStatus::kNotFound;
  // The answer if the result stays in the row: kReplaced when an earlier result was overwritten,
  // otherwise kQueued.
  const DeliverStatus kept =
      rows->Boolean(0, 0) ? DeliverStatus::kReplaced : DeliverStatus::kQueued;
  if (rows->IsNull(0, 1)) return kept;
  const std::string poll(rows->Text(0, 1));
  if (!poll.starts_with(instance_ + ":")) {
    // A poll of another instance waits: it hears of the result and takes it.
    if (Result<Rows> sent = pool_.Run(kNotify, {Param(code)}); !sent) {
      report(sent.error());
      return kept;
    }
    // Means that the notification went out, not that the other instance has taken the result.
    return DeliverStatus::kToPoll;
  }
  const uint64_t poll_id = std::stoull(poll.substr(instance_.size() + 1));
  PollWaiter waiter;
  std::shared_ptr<const ServerSetupResult> taken;
  {
    std::lock_guard take(take_mutex_);
    {
      // The poll may have timed out or been abandoned since the row was read; the result then
      // stays stored.
      std::lock_guard lock(mutex_);
      if (!polls_.contains(poll_id)) return kept;
    }
    taken = takeResult(code, poll_id);
    // The row may name a newer poll by now, or the result may have been taken already.
    if (!taken) return kept;
    waiter = forget(poll_id);
  }
  // Needs no test for a missing poll: polls_ changes only under take_mutex_, which was held from
  // the check until forget.
  waiter(PollDelivery{PollDelivery::Kind::kResult, std::move(taken)});
  return DeliverStatus::kToPoll;
}

// Handles a notification that something happened to a code: a result came or the registration
// went. Codes with no poll here are dropped without asking the database.
void DatabasePendingRegistrationStore::Notified(std::string_view payload) {
  const std::string code(payload);
  std::vector<std::pair<PollWaiter, PollDelivery>> answers;
  {
    std::lock_guard take(take_mutex_);
    // The ids are collected first because takeResult goes to the database and forget locks mutex_
    // itself.
    std::vector<uint64_t> ids;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, poll] : polls_) {
        if (poll.code == code) ids.push_back(id);
      }
    }
    if (ids.empty()) return;
    // Several polls here may wait for one code, but only the one named in the row gets the result.
    // The row is deleted with it, so trying the others would be pointless; they stay until they
    // time out or a later Notified finds the row gone.
    for (uint64_t id : ids) {
      if (std::shared_ptr<const ServerSetupResult> result = takeResult(code, id)) {
        answers.emplace_back(forget(id), PollDelivery{PollDelivery::Kind::kResult, result});
        break;
      }
    }
    if (answers.empty()) {
      Result<Rows> exists = pool_.Run(kExists, {Param(code)});
      if (!exists) report(exists.error());
      // Closes the polls only when the database has confirmed that there is no row. If the query
      // failed, or the row is there without a result, they go on waiting.
      if (exists && exists->Size() == 0) {
        // The registration is gone: its polls here are told "closed".
        for (uint64_t id : ids)
          answers.emplace_back(forget(id), PollDelivery{PollDelivery::Kind::kClosed, nullptr});
      }
    }
  }
  for (auto& [waiter, delivery] : answers) {
    if (waiter) waiter(std::move(delivery));
  }
}

// Makes up for notifications that never arrived by treating each awaited code as if one had. Three
// polls on two codes lead to two calls. The codes are copied because Notified locks mutex_ and may
// erase polls.
void DatabasePendingRegistrationStore::Recheck() {
  std::set<std::string> codes;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, poll] : polls_) codes.insert(poll.code);
  }
  for (const std::string& code : codes) Notified(code);
}

// True for one caller at a time: the token must match, be unclaimed and be unexpired at `now`.
// ReleaseToken makes it claimable again.
bool DatabasePendingRegistrationStore::ClaimToken(
    std::string_view code, std::string_view token,
    PendingServerRegistration::Clock::time_point now) {
  Result<Rows> rows = pool_.Run(kToken, {Param(code), Param::Integer(ToWallMicros(now))});
  if (!rows) report(rows.error());
  if (!rows || rows->Size() == 0) return false;
  Result<SecureBytes> stored = key_.Open(rows->Binary(0, 0), kTokenColumn, code);
  if (!stored) {
    report(stored.error());
    return false;
  }
  // Compared in constant time, so the duration does not show how much of a guessed token was
  // right.
  const bool matches = ConstantTimeEquals(AsText(*stored), token);
  if (!matches || !rows->Boolean(0, 1)) return false;
  // The state read above may be out of date, so the claim counts only if this UPDATE changed the
  // row.
  Result<Rows> claimed = pool_.Run(kClaim, {Param(code)});
  if (!claimed) report(claimed.error());
  return claimed && claimed->Size() == 1;
}

void DatabasePendingRegistrationStore::ReleaseToken(std::string_view code) {
  if (Result<Rows> rows = pool_.Run(kRelease, {Param(code)}); !rows) report(rows.error());
}

// Counts every row, including expired ones awaiting the sweep, so it can exceed the total that
// Insert holds against its limit.
size_t DatabasePendingRegistrationStore::Size() const {
  Result<Rows> rows = pool_.Run(kSize, {});
  if (!rows) {
    report(rows.error());
    return 0;
  }
  return static_cast<size_t>(rows->Integer(0, 0));
}

// Slots of this instance alone, unlike Size, which counts the shared table.
size_t DatabasePendingRegistrationStore::Slots() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

size_t DatabasePendingRegistrationStore::Waiting() const {
  std::lock_guard lock(mutex_);
  return polls_.size();
}

size_t DatabasePendingRegistrationStore::Waiting(std::string_view client_address) const {
  std::lock_guard lock(mutex_);
  return waitingLocked(client_address);
}

// The caller must hold mutex_. Looks through all the polls, whose number max_waiting_ is there to
// limit.
size_t DatabasePendingRegistrationStore::waitingLocked(std::string_view client_address) const {
  size_t count = 0;
  for (const auto& [id, poll] : polls_) count += poll.client_address == client_address ? 1 : 0;
  return count;
}

// Deletes the rows in one statement and returns their codes. It leaves slots_ alone; that is for
// ReleaseSlot.
std::vector<std::string> DatabasePendingRegistrationStore::SweepExpired(
    std::chrono::seconds grace, std::chrono::seconds unopened) {
  std::vector<std::string> swept;
  Result<Rows> rows =
      pool_.Run(kSweep, {Param::Integer(grace.count()), Param::Integer(unopened.count())});
  if (!rows) {
    report(rows.error());
    return swept;
  }
  for (size_t i = 0; i < rows->Size(); ++i) {
    swept.emplace_back(rows->Text(i, 0));
    // Polls of this instance are not called directly either: each row that named a poll leads to a
    // notification, and Notified closes the poll on finding the row gone.
    if (rows->IsNull(i, 1)) continue;
    // Its poll, wherever it waits, is told "closed".
    if (Result<Rows> sent = pool_.Run(kNotify, {Param(rows->Text(i, 0))}); !sent)
      report(sent.error());
  }
  return swept;
}

}  // namespace qor99::database
