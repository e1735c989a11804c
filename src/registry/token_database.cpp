/*
 * Keeps enrolled servers and their bootstrap tokens in a store and mirrors them to a JSON file. An
 * operation changes the store under the database lock and then takes one of two paths: it copies
 * both maps into a numbered snapshot and writes that after unlocking, or it marks a save as
 * pending and wakes a background thread that writes later. Loading runs the conversion the other
 * way and fills the store once the whole file has been read. The flush thread has its own mutex,
 * and neither mutex is ever taken while the other is held; new code must keep it so.
 */
#include "registry/token_database.h"

#include <cctype>

#include "common/format.h"
#include "common/log.h"
#include "crypto/crypto.h"

namespace qor99::registry {
namespace {

// This gives a token 256 bits of randomness. Changing it affects newly made tokens alone, because
// stored ones are compared as whole text and their length is not checked anywhere here.
constexpr size_t kBootstrapTokenBytes = 32;

// A failure here reaches `writeFile` through `ToJSON` and makes it give up the whole document, so
// one record with a year past 9999 stops the save of all the others too.
Result<json::Value> timeJSON(const Timestamp& time) {
  if (!time.Writable()) {
    return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  }
  return time.Rfc3339Nano();
}

// A time member: missing or null is the zero time, text must be RFC 3339.
Result<Timestamp> timeMember(json::Reader& reader, std::string_view name) {
  json::Value member = reader.Member(name);
  if (member.is_null()) return Timestamp();
  if (!member.is_string()) {
    // A string_view need not end in a zero byte, so the name is printed with an explicit length
    // (`%.*s`).
    return Fail(Sprintf("cannot read %s into member \"%.*s\" of type time", member.type_name(),
                        static_cast<int>(name.size()), name.data()));
  }
  return Timestamp::ParseRfc3339(member.get_ref<const std::string&>());
}

// The reader returns key bytes in an ordinary buffer. They are copied into wiping storage and the
// ordinary buffer is cleared before it is freed, so that no plain copy stays behind in the heap.
SecureBytes secureBytesMember(json::Reader& reader, std::string_view name) {
  Bytes bytes = reader.BytesMember(name);
  SecureBytes secure(bytes.begin(), bytes.end());
  SecureWipe(bytes.data(), bytes.size());
  return secure;
}

// The member of an object whose name matches without regard to case (the
// last one when several do), or nullptr.
json::SecretValue* findMember(json::SecretValue& object, std::string_view name) {
  json::SecretValue* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const auto& key = it.key();
    // Names of different length cannot match, and this check also keeps the index into `name`
    // below within range.
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      // `tolower` is undefined for negative values, and a plain char holding a byte above 127 may
      // be negative, hence the casts.
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    // There is no break after a match, which is what lets a later duplicate win: with "servers"
    // followed by "Servers", the value of the second is returned.
    if (same) found = &it.value();
  }
  return found;
}

std::string keyText(const json::SecretValue::string_t& key) { return {key.data(), key.size()}; }

}  // namespace

ServerRegistration NewServerRegistration(const engine::Identity& identity,
                                         const engine::ServerSetupResult* keys,
                                         const BootstrapTokenInfo& token, const Timestamp& now) {
  // Members not assigned below keep their defaults: empty address, token not delivered, not
  // awaiting a bootstrap, not revoked. A caller that needs another state sets it on the returned
  // record before registering it, since registration replaces the old record whole and carries
  // nothing over.
  ServerRegistration record;
  record.server_id = identity.server_id;
  record.fingerprint = identity.fingerprint;
  record.device_name = identity.device_name;
  record.device_id = identity.device_id;
  record.version = identity.version;
  record.dilithium_public = identity.dilithium_public_key;
  record.ed25519_public = identity.ed25519_public_key;
  if (keys != nullptr) {
    record.dilithium_private = keys->dilithium_private;
    record.ed25519_private = keys->ed25519_private;
    record.pepper = keys->pepper;
    record.master_mnemonic = keys->master_mnemonic;
  }
  record.registered_at = now;
  record.last_seen = now;
  record.expires_at = now.Add(kServerLifetime);
  record.bootstrap_token = token.token;
  record.token_expires_at = token.expires_at;
  return record;
}

engine::Identity ServerIdentity(const ServerRegistration& record) {
  engine::Identity identity;
  identity.type = engine::kIdentityServer;
  identity.index = record.device_id;
  identity.device_id = record.device_id;
  identity.device_name = record.device_name;
  identity.fingerprint = record.fingerprint;
  // A version of 0 means the record has none, so it becomes 1, while a stored 3 stays 3.
  identity.version = record.version != 0 ? record.version : 1;
  identity.server_id = record.server_id;
  identity.dilithium_public_key = record.dilithium_public;
  identity.ed25519_public_key = record.ed25519_public;
  identity.created_at = record.registered_at.UnixSeconds();
  return identity;
}

Result<json::Value> ToJSON(const ServerRegistration& record) {
  json::Value value = json::Value::object();
  value["server_id"] = record.server_id;
  value["fingerprint"] = record.fingerprint;
  json::SetIfNotEmpty(value, "device_name", record.device_name);
  json::SetIfNotEmpty(value, "device_id", record.device_id);
  json::SetIfNotEmpty(value, "version", record.version);
  value["dilithium_public"] = json::FromBytes(record.dilithium_public);
  value["dilithium_private"] = json::FromBytes(record.dilithium_private);
  value["ed25519_public"] = json::FromBytes(record.ed25519_public);
  value["ed25519_private"] = json::FromBytes(record.ed25519_private);
  value["pepper"] = json::FromBytes(record.pepper);
  value["master_mnemonic"] = std::string(record.master_mnemonic.View());
  json::SetIfNotEmpty(value, "address", record.address);
  // The pairs hold pointers to the record's times, so one body serves all three.
  // `token_expires_at` is handled after the loop, which keeps the assignments in the order of the
  // documented file format.
  for (auto [key, time] :
       {std::pair{"registered_at", &record.registered_at},
        std::pair{"last_seen", &record.last_seen}, std::pair{"expires_at", &record.expires_at}}) {
    Result<json::Value> text = timeJSON(*time);
    if (!text) {
      // By now the value holds the private keys, the pepper and the master seed as text, so an
      // early return must wipe it first. The same goes for the second failure path below.
      json::WipeTexts(value);
      return std::unexpected(text.error());
    }
    value[key] = std::move(*text);
  }
  json::SetIfNotEmpty(value, "bootstrap_token", record.bootstrap_token);
  Result<json::Value> token_expiry = timeJSON(record.token_expires_at);
  if (!token_expiry) {
    json::WipeTexts(value);
    return std::unexpected(token_expiry.error());
  }
  value["token_expires_at"] = std::move(*token_expiry);
  json::SetIfNotEmpty(value, "token_delivered", record.token_delivered);
  json::SetIfNotEmpty(value, "awaiting_bootstrap", record.awaiting_bootstrap);
  json::SetIfNotEmpty(value, "revoked", record.revoked);
  return value;
}

Result<json::Value> ToJSON(const BootstrapTokenInfo& info) {
  // The expiry is converted before the token is put into a value, so a failure here leaves no
  // token text behind that would need wiping.
  Result<json::Value> expiry = timeJSON(info.expires_at);
  if (!expiry) return expiry;
  json::Value value = json::Value::object();
  value["Token"] = info.token;
  value["ExpiresAt"] = std::move(*expiry);
  json::SetIfNotEmpty(value, "Delivered", info.delivered);
  return value;
}

Result<ServerRegistration> ServerRegistrationFromJSON(json::SecretValue value) {
  json::Reader reader(json::Reader::kParsed, std::move(value));
  ServerRegistration record;
  record.server_id = reader.String("server_id");
  record.fingerprint = reader.String("fingerprint");
  record.device_name = reader.String("device_name");
  record.device_id = reader.Int("device_id");
  record.version = reader.Int("version");
  record.dilithium_public = reader.BytesMember("dilithium_public");
  record.dilithium_private = secureBytesMember(reader, "dilithium_private");
  record.ed25519_public = reader.BytesMember("ed25519_public");
  record.ed25519_private = secureBytesMember(reader, "ed25519_private");
  record.pepper = secureBytesMember(reader, "pepper");
  record.master_mnemonic = reader.Secret("master_mnemonic");
  record.address = reader.String("address");
  record.bootstrap_token = reader.String("bootstrap_token");
  record.token_delivered = reader.Bool("token_delivered");
  record.awaiting_bootstrap = reader.Bool("awaiting_bootstrap");
  record.revoked = reader.Bool("revoked");
  // The typed reads above are checked together here, before the times are read. The times go
  // through `timeMember`, which reports its own errors, so each needs a check of its own.
  if (!reader.Ok()) return std::unexpected(*reader.Failure());
  for (auto [key, time] :
       {std::pair{"registered_at", &record.registered_at},
        std::pair{"last_seen", &record.last_seen}, std::pair{"expires_at", &record.expires_at},
        std::pair{"token_expires_at", &record.token_expires_at}}) {
    Result<Timestamp> parsed = timeMember(reader, key);
    if (!parsed) return std::unexpected(parsed.error());
    *time = *parsed;
  }
  return record;
}

Result<BootstrapTokenInfo> BootstrapTokenInfoFromJSON(json::SecretValue value) {
  json::Reader reader(json::Reader::kParsed, std::move(value));
  BootstrapTokenInfo info;
  info.token = reader.String("Token");
  info.delivered = reader.Bool("Delivered");
  if (!reader.Ok()) return std::unexpected(*reader.Failure());
  Result<Timestamp> expiry = timeMember(reader, "ExpiresAt");
  if (!expiry) return std::unexpected(expiry.error());
  info.expires_at = *expiry;
  return info;
}

Result<std::string> generateBootstrapToken() {
  Result<SecureBytes> random = crypto::RandomBytes(kBootstrapTokenBytes);
  // The cause is kept inside the new message, and no token is made up in place of the missing one.
  if (!random) return Wrap("failed to generate bootstrap token", random.error());
  return HexEncode(*random);
}

// --- MemoryTokenStore -------------------------------------------------------

std::optional<ServerRegistration> MemoryTokenStore::Server(std::string_view server_id) const {
  std::shared_lock lock(mutex_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return std::nullopt;
  // The copy is made while the lock is still held, so the caller gets a consistent record that
  // later changes do not touch. It includes the private keys; use `HasServer` where only existence
  // matters.
  return it->second;
}

bool MemoryTokenStore::HasServer(std::string_view server_id) const {
  std::shared_lock lock(mutex_);
  return servers_.find(server_id) != servers_.end();
}

size_t MemoryTokenStore::ServerCount() const {
  std::shared_lock lock(mutex_);
  return servers_.size();
}

void MemoryTokenStore::PutServer(const std::string& server_id, ServerRegistration record) {
  std::unique_lock lock(mutex_);
  // A record already under this ID is replaced whole, with no merging of old and new members.
  servers_.insert_or_assign(server_id, std::move(record));
}

void MemoryTokenStore::DeleteServer(std::string_view server_id) {
  std::unique_lock lock(mutex_);
  // The maps compare with `std::less<>`, so a string_view can be looked up without building a
  // string. Deleting an unknown ID does nothing.
  if (auto it = servers_.find(server_id); it != servers_.end()) servers_.erase(it);
}

bool MemoryTokenStore::UpdateServer(std::string_view server_id,
                                    const std::function<void(ServerRegistration&)>& change) {
  std::unique_lock lock(mutex_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return false;
  // `change` runs with the exclusive lock held, and the lock is not recursive: a callback that
  // calls any method of this store would deadlock. It should only touch the record and its
  // captures.
  change(it->second);
  return true;
}

std::vector<std::string> MemoryTokenStore::FindServers(
    const std::function<bool(const ServerRegistration&)>& match) const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> found;
  for (const auto& [id, record] : servers_) {
    // `match` also runs under the store's lock, so it must not call back into the store.
    // Collecting IDs lets the caller delete the matches afterwards, when the iteration is over and
    // the lock released.
    if (match(record)) found.push_back(id);
  }
  return found;
}

std::optional<BootstrapTokenInfo> MemoryTokenStore::Token(std::string_view server_id) const {
  std::shared_lock lock(mutex_);
  auto it = tokens_.find(server_id);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void MemoryTokenStore::PutToken(const std::string& server_id, BootstrapTokenInfo info) {
  std::unique_lock lock(mutex_);
  tokens_.insert_or_assign(server_id, std::move(info));
}

void MemoryTokenStore::DeleteToken(std::string_view server_id) {
  std::unique_lock lock(mutex_);
  if (auto it = tokens_.find(server_id); it != tokens_.end()) tokens_.erase(it);
}

std::optional<BootstrapTokenInfo> MemoryTokenStore::DeliverToken(std::string_view server_id) {
  std::unique_lock lock(mutex_);
  auto it = tokens_.find(server_id);
  // The test and the marking happen under one exclusive lock. If two callers race for the same
  // token, the second finds `delivered` set and gets nothing.
  if (it == tokens_.end() || it->second.delivered) return std::nullopt;
  it->second.delivered = true;
  BootstrapTokenInfo info = it->second;
  // The caller is promised the token as it was before the call, so the mark is cleared in the copy
  // while the stored entry keeps it.
  info.delivered = false;
  return info;
}

std::vector<std::pair<std::string, ServerRegistration>> MemoryTokenStore::Servers() const {
  std::shared_lock lock(mutex_);
  // This copies every record, keys included, while holding the lock shared: readers go on, writers
  // wait. The map's order gives the sorting by ID.
  return {servers_.begin(), servers_.end()};
}

std::vector<std::pair<std::string, BootstrapTokenInfo>> MemoryTokenStore::Tokens() const {
  std::shared_lock lock(mutex_);
  return {tokens_.begin(), tokens_.end()};
}

// --- TokenDatabase ----------------------------------------------------------

TokenDatabase::TokenDatabase(TokenDatabaseOptions options, std::unique_ptr<TokenStore> store)
    : options_(std::move(options)),
      store_(std::move(store)),
      file_(MirrorFile::Names{.directory = options_.directory,
                              .file = std::string(kTokenFileName),
                              .what = "tokens",
                              .noun = "token"},
            kMaxTokenFileSize, options_.console) {}

TokenDatabase::~TokenDatabase() {
  {
    // The flag is set under the mutex so that the flush thread cannot miss it between testing its
    // condition and going to sleep; without that, the join below could wait forever.
    std::lock_guard lock(flush_mutex_);
    flush_stop_ = true;
  }
  flush_wake_.notify_all();
  // The thread is not joinable when no flush was ever requested. Joining comes before the last
  // flush, so the thread no longer uses the members by the time they are destroyed.
  if (flush_thread_.joinable()) flush_thread_.join();
  FlushPendingSaves();
}

void TokenDatabase::print(std::string_view line) const {
  if (options_.console) {
    options_.console(line);
  } else {
    log::Print(line);
  }
}

void TokenDatabase::loadTokens() {
  // Without a mirror file the store is itself the lasting record, so there is nothing to load.
  if (!options_.mirror_file) return;
  std::optional<SecureString> text = file_.Read();
  if (!text) return;
  // The file holds private keys: it is parsed in wiping storage.
  Result<json::SecretValue> parsed = json::ParseSecretStrict(*text);
  // The raw text is wiped at once, before the parse result is looked at, so it is cleared for a
  // damaged file too.
  text->Wipe();
  if (!parsed) return file_.Damaged(parsed.error().Message());
  json::SecretValue& document = *parsed;
  // A file holding just `null` counts as an empty database; a list, number or string at the top
  // level is reported as damaged.
  if (document.is_null()) document = json::SecretValue::object();
  if (!document.is_object()) {
    return file_.Damaged(Sprintf("cannot read %s as the token database", document.type_name()));
  }

  // Both objects are read whole before anything enters the stores, so a
  // damaged file leaves the database empty.
  std::vector<std::pair<std::string, ServerRegistration>> servers;
  std::vector<std::pair<std::string, BootstrapTokenInfo>> tokens;
  if (json::SecretValue* member = findMember(document, "servers"); member && !member->is_null()) {
    if (!member->is_object()) {
      return file_.Damaged(Sprintf("cannot read %s into member \"servers\"", member->type_name()));
    }
    for (auto it = member->begin(); it != member->end(); ++it) {
      // The value is moved out of the document, so the key material is handed over instead of
      // being copied. The entry's key stays valid for the error message and the ID.
      Result<ServerRegistration> record = ServerRegistrationFromJSON(std::move(it.value()));
      if (!record) {
        return file_.Damaged("server " + keyText(it.key()) + ": " + record.error().Message());
      }
      servers.emplace_back(keyText(it.key()), std::move(*record));
    }
  }
  if (json::SecretValue* member = findMember(document, "bootstrap_tokens");
      member && !member->is_null()) {
    if (!member->is_object()) {
      return file_.Damaged(
          Sprintf("cannot read %s into member \"bootstrap_tokens\"", member->type_name()));
    }
    for (auto it = member->begin(); it != member->end(); ++it) {
      Result<BootstrapTokenInfo> info = BootstrapTokenInfoFromJSON(std::move(it.value()));
      if (!info) return file_.Damaged("token " + keyText(it.key()) + ": " + info.error().Message());
      tokens.emplace_back(keyText(it.key()), std::move(*info));
    }
  }

  size_t server_count = servers.size();
  size_t token_count = tokens.size();
  {
    std::lock_guard lock(mutex_);
    // The key in the file decides the ID, not the record's own `server_id`. `max_servers` is not
    // applied here: a file with more records loads in full, and then only new servers are refused.
    for (auto& [id, record] : servers) store_->PutServer(id, std::move(record));
    for (auto& [id, info] : tokens) store_->PutToken(id, std::move(info));
  }
  // Printed after the lock is released, so a console sink that asks the database something does
  // not block on it.
  print(Sprintf("✅ Loaded %zu servers and %zu tokens from disk", server_count, token_count));
}

// Number, copies and pending flag belong to one moment, so the caller must hold the lock
// throughout. Numbers then follow the order of the states: if snapshots 7 and 8 are written by two
// threads and 8 gets there first, 7 can be recognised as older and must not replace it.
TokenDatabase::Snapshot TokenDatabase::takeSnapshotLocked() {
  Snapshot snapshot;
  snapshot.sequence = ++next_sequence_;
  snapshot.servers = store_->Servers();
  snapshot.tokens = store_->Tokens();
  servers_ = snapshot.servers.size();
  tokens_ = snapshot.tokens.size();
  // The copy contains every change made so far, so an immediate save also settles whatever was
  // pending.
  save_pending_ = false;
  // Immediate saves move this time as well, so the background flush keeps its distance from them
  // too.
  last_save_ = options_.monotonic();
  return snapshot;
}

bool TokenDatabase::saveTokens() {
  Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = takeSnapshotLocked();
  }
  // The lock is already released here: building the text and writing the disk may be slow, and
  // lookups go on meanwhile.
  return write(snapshot);
}

void TokenDatabase::FlushPendingSaves() {
  Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    // Testing the flag and taking the snapshot, which clears it, share one lock, so two flushes
    // running at once do not both write the same pending change.
    if (!save_pending_) return;
    snapshot = takeSnapshotLocked();
  }
  write(snapshot);
}

TokenDatabase::Statistics TokenDatabase::Stats() const {
  // The counters are atomics read one by one without the lock. The metrics page therefore never
  // waits for a change in progress, but the figures may come from slightly different moments.
  // Times are kept in nanoseconds: 600000000 becomes 0.6 seconds.
  return Statistics{
      .servers = servers_.load(),
      .tokens = tokens_.load(),
      .saves = saves_.load(),
      .failed_saves = failed_saves_.load(),
      .save_seconds = static_cast<double>(save_nanoseconds_.load()) / 1e9,
      .last_save_seconds = static_cast<double>(last_save_nanoseconds_.load()) / 1e9,
  };
}

bool TokenDatabase::write(const Snapshot& snapshot) {
  // This measures real elapsed time, so it uses the steady clock directly and not
  // `options_.monotonic`, which a test may drive by hand.
  const auto started = std::chrono::steady_clock::now();
  bool written = writeFile(snapshot);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  ++saves_;
  if (!written) ++failed_saves_;
  save_nanoseconds_ += static_cast<uint64_t>(took);
  last_save_nanoseconds_ = static_cast<uint64_t>(took);
  return written;
}

bool TokenDatabase::writeFile(const Snapshot& snapshot) {
  // Reported as success so that registration does not answer `kNotSaved` when the store itself
  // keeps the data.
  if (!options_.mirror_file) return true;
  return file_.Write(snapshot.sequence, [&]() -> std::optional<SecureString> {
    json::Value document = json::Value::object();
    // The document holds private keys as text; the wiper is tied to its scope, so the early
    // returns below are covered as well.
    json::TextsWiper document_wiper(document);
    // Both members are written even when there are no entries, as empty objects.
    json::Value& servers = document["servers"] = json::Value::object();
    for (const auto& [id, record] : snapshot.servers) {
      Result<json::Value> value = ToJSON(record);
      if (!value) {
        print("Error saving tokens: " + value.error().Message());
        return std::nullopt;
      }
      json::AppendMember(servers, id, std::move(*value));
    }
    json::Value& tokens = document["bootstrap_tokens"] = json::Value::object();
    for (const auto& [id, info] : snapshot.tokens) {
      Result<json::Value> value = ToJSON(info);
      if (!value) {
        print("Error saving tokens: " + value.error().Message());
        return std::nullopt;
      }
      json::AppendMember(tokens, id, std::move(*value));
    }
    // The database holds private keys: the text is written into a wiping buffer.
    return json::MarshalIndentSecret(document);
  });
}

// Call this after the database lock is released. When it returns early, the pending mark stays set
// and waits for the next save, `FlushPendingSaves` or the destructor.
void TokenDatabase::requestFlush() {
  if (!options_.background_flush || !options_.mirror_file) return;
  startFlushThread();
  {
    std::lock_guard lock(flush_mutex_);
    // The request is kept in a flag because a notification alone would be lost while the thread is
    // busy saving; the flag is still set when the thread next comes to wait.
    flush_requested_ = true;
  }
  flush_wake_.notify_one();
}

// With the last save at 10.0 s, an interval of 1 s and the clock at 10.3 s, this gives 0.7 s. At
// 12 s it gives -1 s, which the flush loop treats as no wait. Before any save the result is zero,
// so the first pending change is written at once.
std::chrono::steady_clock::duration TokenDatabase::untilNextSave() {
  std::lock_guard lock(mutex_);
  if (!last_save_) return std::chrono::steady_clock::duration::zero();
  return *last_save_ + options_.save_interval - options_.monotonic();
}

Timestamp TokenDatabase::StoreBootstrapToken(const std::string& server_id,
                                             const std::string& token) {
  Snapshot snapshot;
  // The expiry is computed once, so the token entry and the record's copy carry exactly the same
  // time.
  Timestamp expiry = Now().Add(kBootstrapTokenLifetime);
  {
    std::lock_guard lock(mutex_);
    store_->PutToken(server_id, BootstrapTokenInfo{token, expiry, false});
    // The result is ignored on purpose of the design: with no record for this ID, the token entry
    // alone is kept.
    store_->UpdateServer(server_id, [&](ServerRegistration& record) {
      record.bootstrap_token = token;
      record.token_expires_at = expiry;
      record.token_delivered = false;
    });
    snapshot = takeSnapshotLocked();
  }
  write(snapshot);
  return expiry;
}

TokenDatabase::FetchedToken TokenDatabase::FetchBootstrapToken(std::string_view server_id) {
  FetchedToken fetched;
  {
    std::lock_guard lock(mutex_);
    std::optional<BootstrapTokenInfo> info = store_->Token(server_id);
    std::optional<ServerRegistration> record = store_->Server(server_id);
    // The token entry takes precedence. The record's own copy is used only when there is no entry,
    // and its `token_delivered` flag then guards the single delivery.
    if (info) {
      // One conditional change: of several instances sharing the store,
      // one hands the token out.
      std::optional<BootstrapTokenInfo> delivered =
          info->delivered ? std::nullopt : store_->DeliverToken(server_id);
      if (!delivered) {
        fetched.status = FetchStatus::kAlreadyDelivered;
        return fetched;
      }
      fetched.token = SecureString(delivered->token);
      fetched.expires_at = delivered->expires_at;
    } else if (!record) {
      fetched.status = FetchStatus::kNoServer;
      return fetched;
    } else if (record->bootstrap_token.empty()) {
      fetched.status = FetchStatus::kNoToken;
      return fetched;
    } else if (record->token_delivered) {
      fetched.status = FetchStatus::kAlreadyDelivered;
      return fetched;
    } else {
      fetched.token = SecureString(record->bootstrap_token);
      fetched.expires_at = record->token_expires_at;
    }
    // The record's copy of the token is the same token: delivered too.
    store_->UpdateServer(server_id, [&](ServerRegistration& stored) {
      // Compared first because the record may hold a different token from the one just handed out;
      // that one stays undelivered.
      if (ConstantTimeEquals(stored.bootstrap_token, fetched.token)) stored.token_delivered = true;
    });
    markPendingLocked();
  }
  fetched.status = FetchStatus::kDelivered;
  requestFlush();
  return fetched;
}

TokenDatabase::BootstrapResult TokenDatabase::Bootstrap(std::string_view server_id,
                                                        std::string_view token) {
  BootstrapResult result;
  {
    std::lock_guard lock(mutex_);
    std::optional<BootstrapTokenInfo> stored = store_->Token(server_id);
    if (!stored) {
      result.check = BootstrapCheck::kNoToken;
      return result;
    }
    // The token is compared before the expiry is looked at, so a wrong token learns nothing about
    // expiry and cannot cause the entry to be deleted.
    if (!ConstantTimeEquals(stored->token, token)) {
      result.check = BootstrapCheck::kMismatch;
      return result;
    }
    Timestamp now = Now();
    // The comparison is strict: at exactly `expires_at` the token is still accepted.
    if (now.After(stored->expires_at)) {
      store_->DeleteToken(server_id);
      result.check = BootstrapCheck::kExpired;
    } else {
      bool found = store_->UpdateServer(server_id, [&](ServerRegistration& record) {
        record.last_seen = now;
        record.expires_at = now.Add(kServerLifetime);
        record.awaiting_bootstrap = false;
        // Copied inside the callback, after the changes, so the caller sees the updated record
        // without a second lookup.
        result.record = record;
      });
      if (!found) {
        result.check = BootstrapCheck::kNoServer;
        // A matching token without a record changes nothing, so this returns without marking a
        // save.
        return result;
      }
      result.check = BootstrapCheck::kOk;
    }
    markPendingLocked();
  }
  requestFlush();
  return result;
}

std::optional<Timestamp> TokenDatabase::Heartbeat(std::string_view server_id) {
  std::optional<Timestamp> expiry;
  {
    std::lock_guard lock(mutex_);
    Timestamp now = Now();
    bool found = store_->UpdateServer(server_id, [&](ServerRegistration& record) {
      record.last_seen = now;
      record.expires_at = now.Add(kServerLifetime);
      // Doubles as the return value; it stays empty when the callback does not run.
      expiry = record.expires_at;
    });
    if (!found) return std::nullopt;
    markPendingLocked();
  }
  requestFlush();
  return expiry;
}

std::vector<ServerRegistration> TokenDatabase::RemoveAbandoned() {
  std::vector<ServerRegistration> removed;
  {
    std::lock_guard lock(mutex_);
    const Timestamp now = Now();
    for (const std::string& id : store_->FindServers([&now](const ServerRegistration& record) {
           // A server registered at 10:00 is kept until 10:00 the next day and removed by the
           // first call after that. Once it has bootstrapped, the flag is false and it is never
           // picked here, however long it stays silent.
           return record.awaiting_bootstrap &&
                  now.After(record.registered_at.Add(kAbandonedRegistrationLifetime));
         })) {
      std::optional<ServerRegistration> record = store_->Server(id);
      // Another instance sharing the store may have deleted the record since the search; it is
      // then not reported as removed by this call.
      if (!record) continue;
      store_->DeleteServer(id);
      store_->DeleteToken(id);
      removed.push_back(std::move(*record));
    }
    // With nothing removed, no save is marked and the flush thread is left asleep.
    if (removed.empty()) return removed;
    markPendingLocked();
  }
  requestFlush();
  return removed;
}

bool TokenDatabase::MarkRevoked(std::string_view server_id, std::string_view fingerprint) {
  Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    bool marked = false;
    store_->UpdateServer(server_id, [&](ServerRegistration& record) {
      // A server that registered again under the same ID has a new fingerprint, so revoking the
      // old identity must not mark the new record. `marked` is needed because `UpdateServer`
      // returns true in that case as well.
      if (record.fingerprint != fingerprint) return;
      record.revoked = true;
      marked = true;
    });
    if (!marked) return false;
    snapshot = takeSnapshotLocked();
  }
  write(snapshot);
  return true;
}

size_t TokenDatabase::MaxServers() const {
  // The limit can change while the program runs, so reading it takes the lock too.
  std::lock_guard lock(mutex_);
  return options_.max_servers;
}

void TokenDatabase::SetMaxServers(size_t max_servers) {
  std::lock_guard lock(mutex_);
  options_.max_servers = max_servers;
}

// The answer holds only until the lock is released. `RegisterServer` tests the same condition
// again, so a place taken in between gives `kFull`. With a limit of 2000 and 2000 records, a known
// ID passes and a new one does not.
bool TokenDatabase::HasRoomFor(std::string_view server_id) const {
  std::lock_guard lock(mutex_);
  return store_->HasServer(server_id) || store_->ServerCount() < options_.max_servers;
}

TokenDatabase::RegisterStatus TokenDatabase::RegisterServer(ServerRegistration record,
                                                            BootstrapTokenInfo token) {
  Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    // The ID is copied first, because the record is moved into the store below.
    std::string id = record.server_id;
    if (!store_->HasServer(id) && store_->ServerCount() >= options_.max_servers) {
      return RegisterStatus::kFull;
    }
    store_->PutToken(id, std::move(token));
    store_->PutServer(id, std::move(record));
    snapshot = takeSnapshotLocked();
  }
  return write(snapshot) ? RegisterStatus::kSaved : RegisterStatus::kNotSaved;
}

void TokenDatabase::startFlushThread() {
  // Several requests may arrive at once; `call_once` lets one of them create the thread, and the
  // others return after it exists.
  std::call_once(flush_started_, [this] { flush_thread_ = std::thread([this] { flushLoop(); }); });
}

void TokenDatabase::flushLoop() {
  std::unique_lock lock(flush_mutex_);
  for (;;) {
    flush_wake_.wait(lock, [this] { return flush_stop_ || flush_requested_; });
    if (flush_stop_) return;
    // Cleared before the save, not after it: a request that arrives during the wait or the write
    // sets it again and gets another round. If the snapshot already covered that change, the extra
    // flush finds nothing pending.
    flush_requested_ = false;
    // At most one save per interval: wait out what is left of it, then write
    // whatever is pending by then.
    lock.unlock();
    std::chrono::steady_clock::duration wait = untilNextSave();
    lock.lock();
    // The condition here is the stop flag alone, so new requests do not shorten the wait and a
    // burst of heartbeats ends in one write. On stop the thread leaves without saving, and the
    // destructor writes what is pending.
    if (wait > std::chrono::steady_clock::duration::zero() &&
        flush_wake_.wait_for(lock, wait, [this] { return flush_stop_; }))
      return;
    // The flush mutex is released during the write; otherwise each heartbeat would wait for the
    // disk in `requestFlush`.
    lock.unlock();
    FlushPendingSaves();
    lock.lock();
  }
}

}  // namespace qor99::registry
