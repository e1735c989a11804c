// The server token database: the lasting record of enrolled ZELK servers.
//
// Two stores keyed by server ID - the `ServerRegistration` records
// (`registeredServers`) and the `BootstrapTokenInfo` records
// (`bootstrapTokens`) - sit behind the `TokenStore` interface; the in-memory
// `MemoryTokenStore` is the one the program uses, and a shared backend could
// take its place. A server may have a token without a record (a token stored
// for an unknown server) and a record without a token.
//
// `TokenDatabase` owns a store, the file that mirrors it
// (<directory>/tokens.json, by default data/qor99/tokens.json relative to the
// working directory; see mirror_file.h for how it is read, written and
// protected) and the database lock. Every read-modify-write of a record
// happens under that lock together with taking a copy of both stores; the
// copy is then written outside it, so a slow disk never holds up lookups.
//
// Saving. Registration, storing a token and revocation are written before
// they return (their callers report a failed save). Everything anyone may
// cause without a credential - heartbeats, bootstraps, the delivery of a
// bootstrap token - and the removal of abandoned registrations only mark a
// save as pending: the background flush (a thread started with the first
// pending save) writes it, at most once per `save_interval`, and so do the
// next save of any kind, `FlushPendingSaves` (called at exit) and the
// destructor. No such request ever rewrites the file itself.
//
// Rules beyond the bare records:
//  - A bootstrap token is handed out once (`FetchBootstrapToken`): the
//    delivery is recorded with the token ("Delivered", "token_delivered") and
//    later fetches are refused until a new token is stored or the server
//    registers again. Bootstrap keeps accepting the delivered token.
//  - A server registered through a registration token is recorded as awaiting
//    its bootstrap; if it has not bootstrapped within
//    `kAbandonedRegistrationLifetime` of its registration,
//    `RemoveAbandoned` removes its record and its token.
//  - The database holds at most `max_servers` server records: registering
//    another server beyond that is refused (`RegisterStatus::kFull`);
//    registering a server again, which replaces its record, is not.
//  - A revoked server keeps its record (it may still bootstrap), marked so
//    that the identity registry does not take it back at the next start.
//
// File format (two-space indent, entries sorted by server ID, times in RFC
// 3339 with the trimmed fraction and the zone offset, the zero time as
// "0001-01-01T00:00:00Z", empty bytes as ""):
//   {
//     "servers": {"<id>": {"server_id", "fingerprint", "device_name"?,
//       "device_id"?, "version"?, "dilithium_public", "dilithium_private",
//       "ed25519_public", "ed25519_private", "pepper", "master_mnemonic",
//       "address"?, "registered_at", "last_seen", "expires_at",
//       "bootstrap_token"?, "token_expires_at", "token_delivered"?,
//       "awaiting_bootstrap"?, "revoked"?}},
//     "bootstrap_tokens": {"<id>": {"Token", "ExpiresAt", "Delivered"?}}
//   }
// (? = left out when empty, 0 or false). Reading matches member names without
// regard to case, takes null as empty, and refuses members of the wrong type;
// the whole text is parsed in wiping storage (it holds private keys).
//
// Console lines (through the database's line sink, the process log by
// default): at load "Warning: Failed to load tokens: <error>", "Warning:
// Failed to parse tokens: <error>", "✅ Loaded <n> servers and <m> tokens from
// disk"; at save "Error saving tokens: <error>", "Error creating token
// directory: <error>", "Error writing token file: <error>" and "⚠️ Unreadable
// token file moved aside to <path>". No save failure reaches a caller.
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "common/json.h"
#include "common/secure.h"
#include "engine/identity.h"
#include "engine/server_keys.h"
#include "registry/mirror_file.h"
#include "registry/timestamp.h"

namespace qor99::registry {

// A bootstrap token lives a year; a server record's expiry is its last
// contact plus a day (nothing acts on the latter).
inline constexpr std::chrono::hours kBootstrapTokenLifetime{365 * 24};
inline constexpr std::chrono::hours kServerLifetime{24};
// A server registered through a registration token that has not bootstrapped
// this long after its registration is removed.
inline constexpr std::chrono::hours kAbandonedRegistrationLifetime{24};

// The default bound on server records, sized as a memory bound: a server's
// record, token and identity-registry entries take about 11.8 KB
// (bench/registry, BM_MemoryPerServer), so 2000 servers hold some 23 MiB,
// and the file is about 22 MB (a save of it some 0.6 s, a load 0.7 s).
inline constexpr size_t kDefaultMaxServers = 2000;

// The file's name inside the database directory, and the default directory.
inline constexpr std::string_view kTokenFileName = "tokens.json";
inline constexpr std::string_view kTokenDirectory = "data/qor99";

// A file larger than this is not read (a database of a thousand servers is
// about 12 MB).
inline constexpr size_t kMaxTokenFileSize = size_t{256} << 20;

// One enrolled server.
struct ServerRegistration {
  std::string server_id;          // "server_id"
  std::string fingerprint;        // "fingerprint"
  std::string device_name;        // "device_name", left out when empty
  int64_t device_id = 0;          // "device_id", left out when 0
  int64_t version = 0;            // "version": the identity's, left out when 0
  Bytes dilithium_public;         // "dilithium_public"
  SecureBytes dilithium_private;  // "dilithium_private"; empty for a master-secret registration
  Bytes ed25519_public;           // "ed25519_public"
  SecureBytes ed25519_private;    // "ed25519_private"; empty for a master-secret registration
  SecureBytes pepper;             // "pepper"; empty for a master-secret registration
  SecureString master_mnemonic;   // "master_mnemonic": the master seed in hex, or empty
  std::string address;            // "address", left out when empty
  Timestamp registered_at;        // "registered_at"
  Timestamp last_seen;            // "last_seen": registration, bootstrap or heartbeat
  Timestamp expires_at;           // "expires_at": last_seen plus a day
  std::string bootstrap_token;    // "bootstrap_token", left out when empty
  Timestamp token_expires_at;     // "token_expires_at", the zero time when unset
  bool token_delivered = false;   // "token_delivered": the token above was handed out
  // "awaiting_bootstrap": registered through a registration token and not
  // bootstrapped yet.
  bool awaiting_bootstrap = false;
  bool revoked = false;  // "revoked": its identity was revoked
};

// A bootstrap token and its expiry; JSON {"Token", "ExpiresAt", "Delivered"}
// (the last left out when false).
struct BootstrapTokenInfo {
  std::string token;
  Timestamp expires_at;
  bool delivered = false;  // handed out by the token endpoint
};

// The record identity registration keeps for an enrolled server: server ID,
// fingerprint, device name, device ID, version and the two public keys from
// `identity`; the two private keys, the pepper and the master seed from
// `keys` (a proof registration; null for a master-secret registration, which
// leaves them empty); no address; registered and last seen at `now`, expiring a day
// later; the bootstrap token and its expiry from `token`.
ServerRegistration NewServerRegistration(const engine::Identity& identity,
                                         const engine::ServerSetupResult* keys,
                                         const BootstrapTokenInfo& token, const Timestamp& now);

// The identity registry's entry for a server record: type "server", index and
// device ID, device name, fingerprint, version (1 when the record has none),
// server ID, the two public keys, created at the registration time.
engine::Identity ServerIdentity(const ServerRegistration& record);

// The JSON forms above. Fails only for a time that RFC 3339 cannot write.
Result<json::Value> ToJSON(const ServerRegistration& record);
Result<json::Value> ToJSON(const BootstrapTokenInfo& info);
// Reads a record from a parsed value (null reads as the empty record).
Result<ServerRegistration> ServerRegistrationFromJSON(json::SecretValue value);
Result<BootstrapTokenInfo> BootstrapTokenInfoFromJSON(json::SecretValue value);

// 32 bytes from the cryptographic random source as 64 lower-case hex
// characters. Fails (rather than issue a token from bytes it did not fill)
// when the source fails.
Result<std::string> generateBootstrapToken();

// The two stores. Implementations are safe for concurrent use; each call is
// atomic on its own, and the database lock orders the calls that belong
// together.
class TokenStore {
 public:
  virtual ~TokenStore() = default;

  virtual std::optional<ServerRegistration> Server(std::string_view server_id) const = 0;
  virtual bool HasServer(std::string_view server_id) const = 0;
  virtual size_t ServerCount() const = 0;
  // Inserts or replaces the record under `server_id`.
  virtual void PutServer(const std::string& server_id, ServerRegistration record) = 0;
  virtual void DeleteServer(std::string_view server_id) = 0;
  // Runs `change` on the record in place; false when there is none.
  virtual bool UpdateServer(std::string_view server_id,
                            const std::function<void(ServerRegistration&)>& change) = 0;
  // The IDs of the records `match` holds for, without copying records.
  virtual std::vector<std::string> FindServers(
      const std::function<bool(const ServerRegistration&)>& match) const = 0;

  virtual std::optional<BootstrapTokenInfo> Token(std::string_view server_id) const = 0;
  virtual void PutToken(const std::string& server_id, BootstrapTokenInfo info) = 0;
  virtual void DeleteToken(std::string_view server_id) = 0;
  // Marks the token of `server_id` delivered when it was not: the token as
  // it was, for the one call that marked it; nothing for every other call
  // (delivered already, or no token).
  virtual std::optional<BootstrapTokenInfo> DeliverToken(std::string_view server_id) = 0;

  // Copies of every entry, sorted by server ID.
  virtual std::vector<std::pair<std::string, ServerRegistration>> Servers() const = 0;
  virtual std::vector<std::pair<std::string, BootstrapTokenInfo>> Tokens() const = 0;
};

// The stores in memory: two sorted maps under one reader/writer lock.
class MemoryTokenStore final : public TokenStore {
 public:
  std::optional<ServerRegistration> Server(std::string_view server_id) const override;
  bool HasServer(std::string_view server_id) const override;
  size_t ServerCount() const override;
  void PutServer(const std::string& server_id, ServerRegistration record) override;
  void DeleteServer(std::string_view server_id) override;
  bool UpdateServer(std::string_view server_id,
                    const std::function<void(ServerRegistration&)>& change) override;
  std::vector<std::string> FindServers(
      const std::function<bool(const ServerRegistration&)>& match) const override;
  std::optional<BootstrapTokenInfo> Token(std::string_view server_id) const override;
  void PutToken(const std::string& server_id, BootstrapTokenInfo info) override;
  void DeleteToken(std::string_view server_id) override;
  std::optional<BootstrapTokenInfo> DeliverToken(std::string_view server_id) override;
  std::vector<std::pair<std::string, ServerRegistration>> Servers() const override;
  std::vector<std::pair<std::string, BootstrapTokenInfo>> Tokens() const override;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, ServerRegistration, std::less<>> servers_;
  std::map<std::string, BootstrapTokenInfo, std::less<>> tokens_;
};

struct TokenDatabaseOptions {
  // Where tokens.json lives.
  std::string directory = std::string(kTokenDirectory);
  // The wall clock of record times and expiries.
  std::function<Timestamp()> now = [] {
    return Timestamp::FromSystem(std::chrono::system_clock::now());
  };
  // The clock that spaces the background saves.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  // The background flush writes at most once per interval.
  std::chrono::steady_clock::duration save_interval = std::chrono::seconds(1);
  // Whether a pending save starts the background flush thread (tests that
  // drive `monotonic` themselves turn it off and flush by hand).
  bool background_flush = true;
  // The most server records the database holds.
  size_t max_servers = kDefaultMaxServers;
  // Whether tokens.json mirrors the store. Off when the store is itself the
  // lasting record (the shared database): nothing is then read from or
  // written to the file, and every save succeeds at once.
  bool mirror_file = true;
  // Receives each console line (without line end).
  std::function<void(std::string_view)> console;
};

class TokenDatabase {
 public:
  explicit TokenDatabase(TokenDatabaseOptions options = {},
                         std::unique_ptr<TokenStore> store = std::make_unique<MemoryTokenStore>());
  // Stops the background flush and writes a pending save.
  ~TokenDatabase();
  TokenDatabase(const TokenDatabase&) = delete;
  TokenDatabase& operator=(const TokenDatabase&) = delete;

  // Reads the file into the stores, as described above. Run once at start.
  void loadTokens();
  // Writes both stores to the file now. True when the file was written (or a
  // newer copy already had been).
  bool saveTokens();
  // Writes a pending save now; does nothing when none is pending.
  void FlushPendingSaves();

  // --- The operations of the endpoints, inside the database lock -----------

  // Stores `token` for `server_id` with an expiry of now plus a year, copies
  // it into the server's record when there is one (both not yet delivered),
  // saves. The expiry.
  Timestamp StoreBootstrapToken(const std::string& server_id, const std::string& token);

  enum class FetchStatus { kDelivered, kAlreadyDelivered, kNoToken, kNoServer };
  struct FetchedToken {
    FetchStatus status = FetchStatus::kNoServer;
    // With kDelivered: the token and its expiry.
    SecureString token;
    Timestamp expires_at;
  };
  // The server's bootstrap token, once: from the token store, else from the
  // server's record. The first fetch of a token marks it delivered (the save
  // is coalesced); every later one answers kAlreadyDelivered. kNoToken: a
  // record without a token; kNoServer: neither token nor record. The expiry
  // is not checked.
  FetchedToken FetchBootstrapToken(std::string_view server_id);

  enum class BootstrapCheck { kOk, kNoToken, kMismatch, kExpired, kNoServer };
  struct BootstrapResult {
    BootstrapCheck check = BootstrapCheck::kNoToken;
    // With kOk: the record after the update.
    std::optional<ServerRegistration> record;
  };
  // Checks `token` (in constant time) against the stored one; an expired
  // token is removed. With a valid token and a record, moves the record's
  // last-seen time to now and its expiry to a day later, and ends its wait
  // for a first bootstrap. Saves are coalesced.
  BootstrapResult Bootstrap(std::string_view server_id, std::string_view token);

  // Moves the record's last-seen time to now and its expiry to a day later;
  // the save is coalesced. The new expiry, or nothing when there is no record.
  std::optional<Timestamp> Heartbeat(std::string_view server_id);

  // Removes every record that awaits its first bootstrap longer than
  // `kAbandonedRegistrationLifetime` after its registration, with the
  // server's token; the save is coalesced. The removed records.
  std::vector<ServerRegistration> RemoveAbandoned();

  // Marks the record of `server_id` revoked when its fingerprint is
  // `fingerprint`, and saves. False when there is no such record.
  bool MarkRevoked(std::string_view server_id, std::string_view fingerprint);

  // --- Registration (called by identity registration) ----------------------

  // Whether a record for `server_id` could be registered now: it exists
  // already (and would be replaced), or the database holds fewer than
  // `max_servers` records.
  bool HasRoomFor(std::string_view server_id) const;

  enum class RegisterStatus { kSaved, kNotSaved, kFull };
  // Records an enrolled server: `token` in the token store and `record` in
  // the server store under `record.server_id`, both replacing earlier
  // entries, in one step under the database lock; then saves. kFull (nothing
  // changed) when it is a new server and the database holds `max_servers`
  // records; kNotSaved when the file could not be written (memory keeps the
  // record, and the next save retries). Typical use:
  //   Timestamp now = database.Now();
  //   BootstrapTokenInfo token{*generateBootstrapToken(), now.Add(kBootstrapTokenLifetime)};
  //   database.RegisterServer(NewServerRegistration(identity, &keys, token, now), token);
  RegisterStatus RegisterServer(ServerRegistration record, BootstrapTokenInfo token);

  // Reads without the lock (each store call is atomic).
  const TokenStore& Store() const { return *store_; }
  Timestamp Now() const { return options_.now(); }
  size_t MaxServers() const;

  // For the metrics page: the servers and bootstrap tokens as of the latest
  // change, and the saves of the file since start (attempts, failures, and
  // the time spent in them, in all and in the latest).
  struct Statistics {
    uint64_t servers = 0;
    uint64_t tokens = 0;
    uint64_t saves = 0;
    uint64_t failed_saves = 0;
    double save_seconds = 0;
    double last_save_seconds = 0;
  };
  Statistics Stats() const;
  // Changes the most server records the database holds (the web start-up
  // applies --max-servers). Records beyond it are kept; only new servers are
  // refused.
  void SetMaxServers(size_t max_servers);
  // <directory>/tokens.json
  const std::string& Path() const { return file_.Path(); }

 private:
  struct Snapshot {
    uint64_t sequence = 0;
    std::vector<std::pair<std::string, ServerRegistration>> servers;
    std::vector<std::pair<std::string, BootstrapTokenInfo>> tokens;
  };
  // With the database lock held: a copy of both stores to write.
  Snapshot takeSnapshotLocked();
  // Writes a copy unless a newer one has been written; counted in `Stats`.
  bool write(const Snapshot& snapshot);
  bool writeFile(const Snapshot& snapshot);
  // With the database lock held: marks a save as pending. `requestFlush`
  // (after the lock is released) then wakes the background flush.
  void markPendingLocked() { save_pending_ = true; }
  void requestFlush();
  std::chrono::steady_clock::duration untilNextSave();
  void print(std::string_view line) const;
  void startFlushThread();
  void flushLoop();

  TokenDatabaseOptions options_;
  std::unique_ptr<TokenStore> store_;
  MirrorFile file_;
  std::atomic<uint64_t> servers_ = 0;
  std::atomic<uint64_t> tokens_ = 0;
  std::atomic<uint64_t> saves_ = 0;
  std::atomic<uint64_t> failed_saves_ = 0;
  std::atomic<uint64_t> save_nanoseconds_ = 0;
  std::atomic<uint64_t> last_save_nanoseconds_ = 0;

  // The database lock: record changes and snapshots.
  mutable std::mutex mutex_;
  uint64_t next_sequence_ = 0;
  bool save_pending_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_save_;

  // The background flush.
  std::mutex flush_mutex_;
  std::condition_variable flush_wake_;
  bool flush_requested_ = false;
  bool flush_stop_ = false;
  std::once_flag flush_started_;
  std::thread flush_thread_;
};

}  // namespace qor99::registry
