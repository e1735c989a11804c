#include "registry/token_database.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "common/format.h"
#include "common/log.h"
#include "crypto/crypto.h"
#include "store/file_io.h"

namespace qor99::registry {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;
constexpr size_t kBootstrapTokenBytes = 32;

// Wipes a text when it goes out of scope.
struct TextWiper {
  std::string& text;
  ~TextWiper() { SecureWipe(text.data(), text.capacity()); }
};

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
    return Fail(Sprintf("cannot read %s into member \"%.*s\" of type time", member.type_name(),
                        static_cast<int>(name.size()), name.data()));
  }
  return Timestamp::ParseRfc3339(member.get_ref<const std::string&>());
}

SecureBytes secureBytesMember(json::Reader& reader, std::string_view name) {
  Bytes bytes = reader.BytesMember(name);
  SecureBytes secure(bytes.begin(), bytes.end());
  SecureWipe(bytes.data(), bytes.size());
  return secure;
}

// The member of an object whose name matches without regard to case (the
// last one when several do), or nullptr.
json::Value* findMember(json::Value& object, std::string_view name) {
  json::Value* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) found = &it.value();
  }
  return found;
}

// "20261215T064716Z": the time a file was moved aside, fit for a file name.
std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Removes the temporary files of writers that never finished (a crash
// between creating one and renaming it). They may hold key material, so
// their bytes are overwritten first.
void removeStaleTemporaries(const std::string& directory) {
  Result<std::vector<std::string>> names = store::ReadDirectoryNames(directory);
  if (!names) return;
  const std::string prefix = "." + std::string(kTokenFileName) + ".";
  constexpr size_t kUniqueSuffix = 6;  // the XXXXXX of the temporary name
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kUniqueSuffix) continue;
    std::string path = store::JoinPath(directory, name);
    (void)store::OverwriteFile(path);
    (void)store::RemoveFile(path);
  }
}

}  // namespace

ServerRegistration NewServerRegistration(const engine::Identity& identity,
                                         const engine::ServerSetupResult* keys,
                                         const BootstrapTokenInfo& token, const Timestamp& now) {
  ServerRegistration record;
  record.server_id = identity.server_id;
  record.fingerprint = identity.fingerprint;
  record.device_name = identity.device_name;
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

Result<json::Value> ToJSON(const ServerRegistration& record) {
  json::Value value = json::Value::object();
  value["server_id"] = record.server_id;
  value["fingerprint"] = record.fingerprint;
  json::SetIfNotEmpty(value, "device_name", record.device_name);
  value["dilithium_public"] = json::FromBytes(record.dilithium_public);
  value["dilithium_private"] = json::FromBytes(record.dilithium_private);
  value["ed25519_public"] = json::FromBytes(record.ed25519_public);
  value["ed25519_private"] = json::FromBytes(record.ed25519_private);
  value["pepper"] = json::FromBytes(record.pepper);
  value["master_mnemonic"] = std::string(record.master_mnemonic.View());
  json::SetIfNotEmpty(value, "address", record.address);
  for (auto [key, time] :
       {std::pair{"registered_at", &record.registered_at},
        std::pair{"last_seen", &record.last_seen}, std::pair{"expires_at", &record.expires_at}}) {
    Result<json::Value> text = timeJSON(*time);
    if (!text) {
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
  return value;
}

Result<json::Value> ToJSON(const BootstrapTokenInfo& info) {
  Result<json::Value> expiry = timeJSON(info.expires_at);
  if (!expiry) return expiry;
  json::Value value = json::Value::object();
  value["Token"] = info.token;
  value["ExpiresAt"] = std::move(*expiry);
  return value;
}

Result<ServerRegistration> ServerRegistrationFromJSON(json::Value value) {
  json::Reader reader(json::Reader::kParsed, std::move(value));
  ServerRegistration record;
  record.server_id = reader.String("server_id");
  record.fingerprint = reader.String("fingerprint");
  record.device_name = reader.String("device_name");
  record.dilithium_public = reader.BytesMember("dilithium_public");
  record.dilithium_private = secureBytesMember(reader, "dilithium_private");
  record.ed25519_public = reader.BytesMember("ed25519_public");
  record.ed25519_private = secureBytesMember(reader, "ed25519_private");
  record.pepper = secureBytesMember(reader, "pepper");
  record.master_mnemonic = reader.Secret("master_mnemonic");
  record.address = reader.String("address");
  record.bootstrap_token = reader.String("bootstrap_token");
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

Result<BootstrapTokenInfo> BootstrapTokenInfoFromJSON(json::Value value) {
  json::Reader reader(json::Reader::kParsed, std::move(value));
  BootstrapTokenInfo info;
  info.token = reader.String("Token");
  if (!reader.Ok()) return std::unexpected(*reader.Failure());
  Result<Timestamp> expiry = timeMember(reader, "ExpiresAt");
  if (!expiry) return std::unexpected(expiry.error());
  info.expires_at = *expiry;
  return info;
}

Result<std::string> generateBootstrapToken() {
  Result<SecureBytes> random = crypto::RandomBytes(kBootstrapTokenBytes);
  if (!random) return Wrap("failed to generate bootstrap token", random.error());
  return HexEncode(*random);
}

// --- MemoryTokenStore -------------------------------------------------------

std::optional<ServerRegistration> MemoryTokenStore::Server(std::string_view server_id) const {
  std::shared_lock lock(mutex_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return std::nullopt;
  return it->second;
}

bool MemoryTokenStore::HasServer(std::string_view server_id) const {
  std::shared_lock lock(mutex_);
  return servers_.find(server_id) != servers_.end();
}

void MemoryTokenStore::PutServer(const std::string& server_id, ServerRegistration record) {
  std::unique_lock lock(mutex_);
  servers_.insert_or_assign(server_id, std::move(record));
}

bool MemoryTokenStore::UpdateServer(std::string_view server_id,
                                    const std::function<void(ServerRegistration&)>& change) {
  std::unique_lock lock(mutex_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return false;
  change(it->second);
  return true;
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

std::vector<std::pair<std::string, ServerRegistration>> MemoryTokenStore::Servers() const {
  std::shared_lock lock(mutex_);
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
      path_(store::JoinPath(options_.directory, kTokenFileName)) {}

TokenDatabase::~TokenDatabase() {
  {
    std::lock_guard lock(flush_mutex_);
    flush_stop_ = true;
  }
  flush_wake_.notify_all();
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
  removeStaleTemporaries(options_.directory);
  Result<store::FileContents> contents = store::ReadWholeFile(path_, kMaxTokenFileSize);
  if (!contents) {
    if (contents.error().Is(std::errc::no_such_file_or_directory)) return;
    print("Warning: Failed to load tokens: " + contents.error().Message());
    std::lock_guard lock(file_mutex_);
    unreadable_file_ = true;
    return;
  }
  TextWiper text_wiper{contents->data};

  auto parse_failed = [&](const std::string& error) {
    print("Warning: Failed to parse tokens: " + error);
    std::lock_guard lock(file_mutex_);
    unreadable_file_ = true;
  };
  Result<json::Value> parsed = json::ParseStrict(contents->data);
  if (!parsed) return parse_failed(parsed.error().Message());
  json::Value document = std::move(*parsed);
  json::TextsWiper document_wiper(document);
  if (document.is_null()) document = json::Value::object();
  if (!document.is_object()) {
    return parse_failed(Sprintf("cannot read %s as the token database", document.type_name()));
  }

  // Both objects are read whole before anything enters the stores, so a
  // damaged file leaves the database empty.
  std::vector<std::pair<std::string, ServerRegistration>> servers;
  std::vector<std::pair<std::string, BootstrapTokenInfo>> tokens;
  if (json::Value* member = findMember(document, "servers"); member && !member->is_null()) {
    if (!member->is_object()) {
      return parse_failed(Sprintf("cannot read %s into member \"servers\"", member->type_name()));
    }
    for (auto it = member->begin(); it != member->end(); ++it) {
      Result<ServerRegistration> record = ServerRegistrationFromJSON(std::move(it.value()));
      if (!record) return parse_failed("server " + it.key() + ": " + record.error().Message());
      servers.emplace_back(it.key(), std::move(*record));
    }
  }
  if (json::Value* member = findMember(document, "bootstrap_tokens");
      member && !member->is_null()) {
    if (!member->is_object()) {
      return parse_failed(
          Sprintf("cannot read %s into member \"bootstrap_tokens\"", member->type_name()));
    }
    for (auto it = member->begin(); it != member->end(); ++it) {
      Result<BootstrapTokenInfo> info = BootstrapTokenInfoFromJSON(std::move(it.value()));
      if (!info) return parse_failed("token " + it.key() + ": " + info.error().Message());
      tokens.emplace_back(it.key(), std::move(*info));
    }
  }

  size_t server_count = servers.size();
  size_t token_count = tokens.size();
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, record] : servers) store_->PutServer(id, std::move(record));
    for (auto& [id, info] : tokens) store_->PutToken(id, std::move(info));
  }
  print(Sprintf("✅ Loaded %zu servers and %zu tokens from disk", server_count, token_count));
}

TokenDatabase::Snapshot TokenDatabase::takeSnapshotLocked() {
  Snapshot snapshot;
  snapshot.sequence = ++next_sequence_;
  snapshot.servers = store_->Servers();
  snapshot.tokens = store_->Tokens();
  save_pending_ = false;
  last_save_ = options_.monotonic();
  return snapshot;
}

bool TokenDatabase::saveTokens() {
  Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = takeSnapshotLocked();
  }
  return write(snapshot);
}

void TokenDatabase::FlushPendingSaves() {
  Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    if (!save_pending_) return;
    snapshot = takeSnapshotLocked();
  }
  write(snapshot);
}

bool TokenDatabase::moveUnreadableAside() {
  std::string base = path_ + ".unreadable-" + utcStamp();
  for (int attempt = 1; attempt <= 100; ++attempt) {
    std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      print("⚠️ Unreadable token file moved aside to " + aside);
      return true;
    }
    int err = errno;
    if (err == ENOENT) return true;  // gone meanwhile: nothing to protect
    if (err != EEXIST) {
      print("Error writing token file: cannot move the unreadable file aside: " +
            Error::FromErrno(err).Message());
      return false;
    }
  }
  print("Error writing token file: cannot move the unreadable file aside: no free name");
  return false;
}

bool TokenDatabase::write(const Snapshot& snapshot) {
  std::lock_guard lock(file_mutex_);
  if (snapshot.sequence <= written_sequence_) return true;

  json::Value document = json::Value::object();
  json::TextsWiper document_wiper(document);
  json::Value& servers = document["servers"] = json::Value::object();
  for (const auto& [id, record] : snapshot.servers) {
    Result<json::Value> value = ToJSON(record);
    if (!value) {
      print("Error saving tokens: " + value.error().Message());
      return false;
    }
    json::AppendMember(servers, id, std::move(*value));
  }
  json::Value& tokens = document["bootstrap_tokens"] = json::Value::object();
  for (const auto& [id, info] : snapshot.tokens) {
    Result<json::Value> value = ToJSON(info);
    if (!value) {
      print("Error saving tokens: " + value.error().Message());
      return false;
    }
    json::AppendMember(tokens, id, std::move(*value));
  }
  // The database holds private keys: the text is written into a wiping buffer.
  const SecureString text = json::MarshalIndentSecret(document);

  if (Result<> made = store::MakeDirectories(options_.directory, kDirectoryMode); !made) {
    print("Error creating token directory: " + made.error().Message());
    return false;
  }
  if (unreadable_file_) {
    if (!moveUnreadableAside()) return false;
    unreadable_file_ = false;
  }
  std::expected<void, store::WriteFailure> written =
      store::ReplaceFileAtomically(options_.directory, kTokenFileName, AsBytes(text), kFileMode);
  if (!written) {
    print("Error writing token file: " + written.error().error.Message());
    // The new file is in place when only the directory flush failed.
    if (written.error().step == store::WriteStep::kSyncDirectory)
      written_sequence_ = snapshot.sequence;
    return false;
  }
  written_sequence_ = snapshot.sequence;
  return true;
}

Timestamp TokenDatabase::StoreBootstrapToken(const std::string& server_id,
                                             const std::string& token) {
  Snapshot snapshot;
  Timestamp expiry = Now().Add(kBootstrapTokenLifetime);
  {
    std::lock_guard lock(mutex_);
    store_->PutToken(server_id, BootstrapTokenInfo{token, expiry});
    store_->UpdateServer(server_id, [&](ServerRegistration& record) {
      record.bootstrap_token = token;
      record.token_expires_at = expiry;
    });
    snapshot = takeSnapshotLocked();
  }
  write(snapshot);
  return expiry;
}

TokenDatabase::BootstrapResult TokenDatabase::Bootstrap(std::string_view server_id,
                                                        std::string_view token) {
  BootstrapResult result;
  Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    std::optional<BootstrapTokenInfo> stored = store_->Token(server_id);
    if (!stored) {
      result.check = BootstrapCheck::kNoToken;
      return result;
    }
    if (!ConstantTimeEquals(stored->token, token)) {
      result.check = BootstrapCheck::kMismatch;
      return result;
    }
    Timestamp now = Now();
    if (now.After(stored->expires_at)) {
      store_->DeleteToken(server_id);
      snapshot = takeSnapshotLocked();
      result.check = BootstrapCheck::kExpired;
    } else {
      bool found = store_->UpdateServer(server_id, [&](ServerRegistration& record) {
        record.last_seen = now;
        record.expires_at = now.Add(kServerLifetime);
        result.record = record;
      });
      if (!found) {
        result.check = BootstrapCheck::kNoServer;
        return result;
      }
      snapshot = takeSnapshotLocked();
      result.check = BootstrapCheck::kOk;
    }
  }
  write(snapshot);
  return result;
}

std::optional<Timestamp> TokenDatabase::Heartbeat(std::string_view server_id) {
  std::optional<Timestamp> expiry;
  std::optional<Snapshot> snapshot;
  {
    std::lock_guard lock(mutex_);
    Timestamp now = Now();
    bool found = store_->UpdateServer(server_id, [&](ServerRegistration& record) {
      record.last_seen = now;
      record.expires_at = now.Add(kServerLifetime);
      expiry = record.expires_at;
    });
    if (!found) return std::nullopt;
    if (!last_save_ || options_.monotonic() - *last_save_ >= options_.heartbeat_save_interval) {
      snapshot = takeSnapshotLocked();
    } else {
      save_pending_ = true;
    }
  }
  if (snapshot) {
    write(*snapshot);
  } else if (options_.background_flush) {
    startFlushThread();
    {
      std::lock_guard lock(flush_mutex_);
      flush_requested_ = true;
    }
    flush_wake_.notify_one();
  }
  return expiry;
}

bool TokenDatabase::RegisterServer(ServerRegistration record, BootstrapTokenInfo token) {
  Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    std::string id = record.server_id;
    store_->PutToken(id, std::move(token));
    store_->PutServer(id, std::move(record));
    snapshot = takeSnapshotLocked();
  }
  return write(snapshot);
}

void TokenDatabase::startFlushThread() {
  std::call_once(flush_started_, [this] { flush_thread_ = std::thread([this] { flushLoop(); }); });
}

void TokenDatabase::flushLoop() {
  std::unique_lock lock(flush_mutex_);
  for (;;) {
    flush_wake_.wait(lock, [this] { return flush_stop_ || flush_requested_; });
    if (flush_stop_) return;
    // Let the interval pass, then write whatever is still pending.
    if (flush_wake_.wait_for(lock, options_.heartbeat_save_interval,
                             [this] { return flush_stop_; }))
      return;
    flush_requested_ = false;
    lock.unlock();
    FlushPendingSaves();
    lock.lock();
  }
}

}  // namespace qor99::registry
