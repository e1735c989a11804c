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
// working directory) and the database lock. Every read-modify-write of a
// record happens under that lock together with taking a copy of both stores;
// the copy is then written outside it, under a lock of the file alone, so a
// slow disk never holds up lookups. A copy older than one already written is
// dropped, so the file only ever moves forward.
//
// The file is replaced atomically (store::ReplaceFileAtomically): a crash at
// any moment leaves the old or the new file, whole; it is always mode 0600,
// and a missing directory is created with mode 0700. A file that exists but
// cannot be read or parsed at start is left where it is until the first save,
// which first moves it aside to "tokens.json.unreadable-<UTC time>" (and says
// so on the console), so nothing ever overwrites it. Loading also removes
// (after overwriting) temporary files a crashed writer left beside the file.
//
// Every change is saved at once except heartbeats, which anyone who knows a
// server ID may send: their saves are coalesced to at most one per
// `heartbeat_save_interval`. A heartbeat within that interval of the last save
// leaves the save pending; a pending save is written by the next save of any
// kind, by the background flush (a thread started with the first pending
// save, which writes it once the interval has passed), by `FlushPendingSaves`
// (called at exit), or by the destructor.
//
// File format (two-space indent, entries sorted by server ID, times in RFC
// 3339 with the trimmed fraction and the zone offset, the zero time as
// "0001-01-01T00:00:00Z", empty bytes as ""):
//   {
//     "servers": {"<id>": {"server_id", "fingerprint", "device_name"?,
//       "dilithium_public", "dilithium_private", "ed25519_public",
//       "ed25519_private", "pepper", "master_mnemonic", "address"?,
//       "registered_at", "last_seen", "expires_at", "bootstrap_token"?,
//       "token_expires_at"}},
//     "bootstrap_tokens": {"<id>": {"Token", "ExpiresAt"}}
//   }
// (? = left out when empty). Reading matches member names without regard to
// case, takes null as empty, and refuses members of the wrong type.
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
#include "registry/timestamp.h"

namespace qor99::registry {

// A bootstrap token lives a year; a server record's expiry is its last
// contact plus a day (nothing acts on the latter).
inline constexpr std::chrono::hours kBootstrapTokenLifetime{365 * 24};
inline constexpr std::chrono::hours kServerLifetime{24};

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
};

// A bootstrap token and its expiry; JSON {"Token", "ExpiresAt"}.
struct BootstrapTokenInfo {
  std::string token;
  Timestamp expires_at;
};

// The record identity registration keeps for an enrolled server: server ID,
// fingerprint, device name and the two public keys from `identity`; the two
// private keys, the pepper and the master seed from `keys` (a proof
// registration; null for a master-secret registration, which leaves them
// empty); no address; registered and last seen at `now`, expiring a day
// later; the bootstrap token and its expiry from `token`.
ServerRegistration NewServerRegistration(const engine::Identity& identity,
                                         const engine::ServerSetupResult* keys,
                                         const BootstrapTokenInfo& token, const Timestamp& now);

// The JSON forms above. Fails only for a time that RFC 3339 cannot write.
Result<json::Value> ToJSON(const ServerRegistration& record);
Result<json::Value> ToJSON(const BootstrapTokenInfo& info);
// Reads a record from a parsed value (null reads as the empty record).
Result<ServerRegistration> ServerRegistrationFromJSON(json::Value value);
Result<BootstrapTokenInfo> BootstrapTokenInfoFromJSON(json::Value value);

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
  // Inserts or replaces the record under `server_id`.
  virtual void PutServer(const std::string& server_id, ServerRegistration record) = 0;
  // Runs `change` on the record in place; false when there is none.
  virtual bool UpdateServer(std::string_view server_id,
                            const std::function<void(ServerRegistration&)>& change) = 0;

  virtual std::optional<BootstrapTokenInfo> Token(std::string_view server_id) const = 0;
  virtual void PutToken(const std::string& server_id, BootstrapTokenInfo info) = 0;
  virtual void DeleteToken(std::string_view server_id) = 0;

  // Copies of every entry, sorted by server ID.
  virtual std::vector<std::pair<std::string, ServerRegistration>> Servers() const = 0;
  virtual std::vector<std::pair<std::string, BootstrapTokenInfo>> Tokens() const = 0;
};

// The stores in memory: two sorted maps under one reader/writer lock.
class MemoryTokenStore final : public TokenStore {
 public:
  std::optional<ServerRegistration> Server(std::string_view server_id) const override;
  bool HasServer(std::string_view server_id) const override;
  void PutServer(const std::string& server_id, ServerRegistration record) override;
  bool UpdateServer(std::string_view server_id,
                    const std::function<void(ServerRegistration&)>& change) override;
  std::optional<BootstrapTokenInfo> Token(std::string_view server_id) const override;
  void PutToken(const std::string& server_id, BootstrapTokenInfo info) override;
  void DeleteToken(std::string_view server_id) override;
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
  // The clock that spaces heartbeat saves.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::steady_clock::duration heartbeat_save_interval = std::chrono::seconds(1);
  // Whether a pending heartbeat save starts the background flush thread
  // (tests that drive `monotonic` themselves turn it off).
  bool background_flush = true;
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
  // Writes a pending heartbeat save now; does nothing when none is pending.
  void FlushPendingSaves();

  // --- The operations of the endpoints, inside the database lock -----------

  // Stores `token` for `server_id` with an expiry of now plus a year, copies
  // it into the server's record when there is one, saves. The expiry.
  Timestamp StoreBootstrapToken(const std::string& server_id, const std::string& token);

  enum class BootstrapCheck { kOk, kNoToken, kMismatch, kExpired, kNoServer };
  struct BootstrapResult {
    BootstrapCheck check = BootstrapCheck::kNoToken;
    // With kOk: the record after the update.
    std::optional<ServerRegistration> record;
  };
  // Checks `token` (in constant time) against the stored one; an expired
  // token is removed (and the removal saved). With a valid token and a
  // record, moves the record's last-seen time to now and its expiry to a day
  // later, and saves.
  BootstrapResult Bootstrap(std::string_view server_id, std::string_view token);

  // Moves the record's last-seen time to now and its expiry to a day later;
  // the save is coalesced. The new expiry, or nothing when there is no record.
  std::optional<Timestamp> Heartbeat(std::string_view server_id);

  // --- Registration (called by identity registration) ----------------------

  // Records an enrolled server: `token` in the token store and `record` in
  // the server store under `record.server_id`, both replacing earlier
  // entries, in one step under the database lock; then saves, and returns
  // whether the file was written (memory keeps the record either way, and the
  // next save retries). Typical use:
  //   Timestamp now = database.Now();
  //   BootstrapTokenInfo token{*generateBootstrapToken(), now.Add(kBootstrapTokenLifetime)};
  //   database.RegisterServer(NewServerRegistration(identity, &keys, token, now), token);
  bool RegisterServer(ServerRegistration record, BootstrapTokenInfo token);

  // Reads without the lock (each store call is atomic).
  const TokenStore& Store() const { return *store_; }
  Timestamp Now() const { return options_.now(); }
  // <directory>/tokens.json
  const std::string& Path() const { return path_; }

 private:
  struct Snapshot {
    uint64_t sequence = 0;
    std::vector<std::pair<std::string, ServerRegistration>> servers;
    std::vector<std::pair<std::string, BootstrapTokenInfo>> tokens;
  };
  // With the database lock held: a copy of both stores to write.
  Snapshot takeSnapshotLocked();
  // Writes a copy unless a newer one has been written.
  bool write(const Snapshot& snapshot);
  // Moves an unreadable file aside; false when it is still in the way.
  bool moveUnreadableAside();
  void print(std::string_view line) const;
  void startFlushThread();
  void flushLoop();

  TokenDatabaseOptions options_;
  std::unique_ptr<TokenStore> store_;
  std::string path_;

  // The database lock: record changes and snapshots.
  std::mutex mutex_;
  uint64_t next_sequence_ = 0;
  bool save_pending_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_save_;

  // The file lock: one write at a time, newest copy wins.
  std::mutex file_mutex_;
  uint64_t written_sequence_ = 0;
  bool unreadable_file_ = false;

  // The background flush.
  std::mutex flush_mutex_;
  std::condition_variable flush_wake_;
  bool flush_requested_ = false;
  bool flush_stop_ = false;
  std::once_flag flush_started_;
  std::thread flush_thread_;
};

}  // namespace qor99::registry
