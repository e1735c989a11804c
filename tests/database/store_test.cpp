// The stores behind the flows' and the registry's interfaces, one table of
// cases run against each backend: in memory, and in the shared database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "database/listener.h"
#include "database/registration_store.h"
#include "database/registry_store.h"
#include "database/schema.h"
#include "database/session_store.h"
#include "database/signin_store.h"
#include "database/token_store.h"
#include "registry/support.h"
#include "support/eventually.h"
#include "support/postgres_cluster.h"
#include "support/sample_identities.h"

namespace qor99::database {
namespace {

using registry::BootstrapTokenInfo;
using registry::ServerRegistration;
using registry::Timestamp;
using signin::PendingAuth;
using signin::PendingAuthStore;

// Parameter of the suites below. Suites that need the shared database itself are run with
// kDatabase alone.
enum class Backend { kMemory, kDatabase };

// The returned text becomes the last part of the test's name, where GoogleTest wants letters and
// digits and no two values alike.
std::string BackendName(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kMemory ? "Memory" : "Database";
}

// Keeps the database of one test, when the backend needs one.
class Backends : public testing::TestWithParam<Backend> {
 protected:
  // With the memory backend nothing is set up: cluster_, pool_ and key_ stay empty, so only code
  // meant for the database may use them. Otherwise each test gets a new database with the full
  // schema and a fixed data key, and starts with empty tables.
  void SetUp() override {
    if (GetParam() == Backend::kMemory) return;
    std::string why;
    cluster_ = test_support::SharedPostgresCluster(why);
    if (cluster_ == nullptr) GTEST_SKIP() << why;
    uri_ = cluster_->NewDatabase();
    Result<std::unique_ptr<Pool>> pool = Pool::Open({.uri = uri_});
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    pool_ = std::move(*pool);
    ASSERT_TRUE(Migrate(*pool_).has_value());
    key_.emplace(DataKey::FromBytes(Bytes(32, 0x42)).value());
  }
  // Returns either store under the common interface, so one test body serves both. The database
  // store reports its errors into errors_, which TearDown expects to be empty; a test therefore
  // fails even when the store turned a database error into a plain "not found".
  std::unique_ptr<PendingAuthStore> signIns(size_t max_total, size_t max_per_client) {
    if (GetParam() == Backend::kMemory)
      return std::make_unique<signin::MemoryPendingAuthStore>(max_total, max_per_client);
    return std::make_unique<DatabasePendingAuthStore>(
        *pool_, max_total, max_per_client,
        [this](std::string_view line) { errors_.emplace_back(line); });
  }
  std::unique_ptr<registry::TokenStore> tokens() {
    if (GetParam() == Backend::kMemory) return std::make_unique<registry::MemoryTokenStore>();
    return std::make_unique<DatabaseTokenStore>(
        *pool_, *key_, [this](std::string_view line) { errors_.emplace_back(line); });
  }
  std::unique_ptr<enrol::PendingRegistrationStore> registrations(size_t max_total,
                                                                 size_t max_per_client) {
    if (GetParam() == Backend::kMemory) {
      return std::make_unique<enrol::MemoryPendingRegistrationStore>(max_total, max_per_client);
    }
    return databaseRegistrations(*pool_, max_total, max_per_client);
  }
  // Takes the pool as an argument so that two stores can work through two pools on one database,
  // as the two-instance tests do. Both seal with the same key_, so each can open what the other
  // wrote.
  std::unique_ptr<DatabasePendingRegistrationStore> databaseRegistrations(
      Pool& pool, size_t max_total = 100, size_t max_per_client = 100) {
    return std::make_unique<DatabasePendingRegistrationStore>(
        pool, *key_, max_total, max_per_client,
        enrol::MemoryPendingRegistrationStore::kDefaultMaxWaiting, [this](std::string_view line) {
          // From the listeners' threads too.
          std::lock_guard lock(errors_mutex_);
          errors_.emplace_back(line);
        });
  }
  std::unique_ptr<registry::RegistryStore> registryStore() {
    if (GetParam() == Backend::kMemory) return std::make_unique<registry::MemoryRegistryStore>();
    return std::make_unique<DatabaseRegistryStore>(
        *pool_, [this](std::string_view line) { errors_.emplace_back(line); });
  }
  // Sessions whose time moves with `advance`: the memory store's timer
  // queue, the database store's wall clock.
  std::unique_ptr<store::BaseMnemonicSessions> sessions() {
    if (GetParam() == Backend::kMemory)
      return std::make_unique<store::MemoryBaseMnemonicSessions>(timers_);
    return std::make_unique<DatabaseBaseMnemonicSessions>(
        *pool_, *key_, [this](std::string_view line) { errors_.emplace_back(line); },
        store::BaseMnemonicSessions::kLifetime, [this] { return wall(); });
  }
  // The time the database session store is given: fixed at the start plus what advance has added,
  // so it stands still between two calls and expiry can be tested to the second.
  std::chrono::system_clock::time_point wall() const { return wall_start_ + wall_moved_; }
  // Moves both clocks by the same amount, so a test about lifetimes need not know which backend it
  // runs on.
  void advance(std::chrono::seconds by) {
    ASSERT_TRUE(clock_.Advance(by));
    wall_moved_ += by;
  }
  // A test that provokes an error on purpose has to clear errors_ before it ends. The call to
  // front() is reached only when the expectation fails, that is, when there is an element to show.
  void TearDown() override { EXPECT_TRUE(errors_.empty()) << errors_.front(); }

  // Members are built in the order they are declared, and timers_ refers to this clock, so the
  // clock has to stay above it.
  ManualClock clock_;
  TimerQueue timers_{clock_};
  const std::chrono::system_clock::time_point wall_start_ = std::chrono::system_clock::now();
  std::chrono::seconds wall_moved_{0};

  test_support::PostgresCluster* cluster_ = nullptr;
  std::string uri_;
  std::unique_ptr<Pool> pool_;
  std::optional<DataKey> key_;
  std::mutex errors_mutex_;
  std::vector<std::string> errors_;
};

// The texts differ from field to field, so a store that mixed up two columns would fail the
// comparison. The entry is valid for 300 seconds, long enough that it does not expire during a
// test.
PendingAuth SignIn(const std::string& code, const std::string& client) {
  PendingAuth entry;
  entry.code = code;
  entry.username = "ada.lovelace:word1-word2.kavo";
  entry.server_addr = "zelk.example:8080";
  entry.server_id = "server-7";
  entry.callback_url = "http://zelk.example:8080/auth-callback/" + code;
  entry.client_address = client;
  entry.created_at = PendingAuth::Clock::now();
  entry.expires_at = entry.created_at + std::chrono::seconds(300);
  return entry;
}

using SignInStores = Backends;

TEST_P(SignInStores, KeepsEverythingOfASignIn) {
  auto store = signIns(10, 10);
  const PendingAuth entry = SignIn("c1", "10.0.0.1");
  ASSERT_EQ(store->Insert(entry), PendingAuthStore::InsertStatus::kInserted);
  std::optional<PendingAuth> found = store->Find("c1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->username, entry.username);
  EXPECT_EQ(found->server_addr, entry.server_addr);
  EXPECT_EQ(found->server_id, entry.server_id);
  EXPECT_EQ(found->callback_url, entry.callback_url);
  EXPECT_EQ(found->client_address, entry.client_address);
  // Through the wall clock and back, within a millisecond.
  EXPECT_LT(std::chrono::abs(found->expires_at - entry.expires_at), std::chrono::milliseconds(1));
  EXPECT_LT(std::chrono::abs(found->created_at - entry.created_at), std::chrono::milliseconds(1));
  // A new sign-in has neither a result nor a callback in flight; ClaimCallback and ReleaseCallback
  // bring these in later.
  EXPECT_FALSE(found->result);
  EXPECT_FALSE(found->callback_in_flight);
  EXPECT_EQ(store->Size(), 1u);
  EXPECT_FALSE(store->Find("other"));
}

TEST_P(SignInStores, CapsCountInTotalAndPerClient) {
  auto store = signIns(3, 2);
  using S = PendingAuthStore::InsertStatus;
  struct Step {
    const char* code;
    const char* client;
    S expected;
  };
  // Three places in all and two for each client. "a3" is A's third and meets the client cap
  // although one place is still free; "b2" is within B's share but would be the fourth in all, so
  // it gets the other status.
  const Step steps[] = {
      {"a1", "A", S::kInserted}, {"a2", "A", S::kInserted}, {"a3", "A", S::kClientFull},
      {"b1", "B", S::kInserted}, {"b2", "B", S::kFull},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.code);
    EXPECT_EQ(store->Insert(SignIn(step.code, step.client)), step.expected);
  }
  // A sign-in that leaves gives its place back at once.
  ASSERT_TRUE(store->Take("a1"));
  EXPECT_EQ(store->Insert(SignIn("b2", "B")), S::kInserted);
}

// Takes one sign-in through its states: unclaimed, claimed, with a result, taken. Each call
// depends on what the one before it left, so the order of the lines is part of the test.
TEST_P(SignInStores, ACallbackIsClaimedOnceAndAResultHandedOutOnce) {
  auto store = signIns(10, 10);
  using C = PendingAuthStore::ClaimStatus;
  using P = PendingAuthStore::PutStatus;
  ASSERT_EQ(store->Insert(SignIn("c", "A")), PendingAuthStore::InsertStatus::kInserted);
  EXPECT_EQ(store->ClaimCallback("missing"), C::kGone);
  EXPECT_EQ(store->ClaimCallback("c"), C::kClaimed);
  // While the first claim is out, a second caller is told that the sign-in is busy.
  // ReleaseCallback ends the claim, either with a result or with nullopt for none.
  EXPECT_EQ(store->ClaimCallback("c"), C::kBusy);
  // The entry is claimed but has no result, so TakeWithResult must return nothing and leave it in
  // place; the calls below still need it.
  EXPECT_FALSE(store->TakeWithResult("c"));
  EXPECT_EQ(store->ReleaseCallback("c", signin::AuthResult{true, "ada"}), P::kStored);
  EXPECT_EQ(store->ClaimCallback("c"), C::kApproved);
  // The first result stands. This second one is refused, and the entry taken further down still
  // says success for "ada".
  EXPECT_EQ(store->ReleaseCallback("c", signin::AuthResult{false, "eve"}), P::kFull);
  // Returns the new number of failures of this sign-in. An existing one is therefore at least 1,
  // which leaves 0 to mean that the code is not there.
  EXPECT_EQ(store->RecordFailure("c"), 1u);
  EXPECT_EQ(store->RecordFailure("c"), 2u);
  EXPECT_EQ(store->RecordFailure("missing"), 0u);
  std::optional<PendingAuth> taken = store->TakeWithResult("c");
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->result);
  EXPECT_TRUE(taken->result->success);
  EXPECT_EQ(taken->result->username, "ada");
  EXPECT_EQ(taken->failed_approvals, 2u);
  EXPECT_FALSE(store->Take("c"));
  EXPECT_EQ(store->ReleaseCallback("c", std::nullopt), P::kGone);
  EXPECT_EQ(store->Size(), 0u);
}

// Each thread claims before it takes, so the entry cannot be gone before one claim has reached it.
// Later claims find it busy, or gone once a Take has removed it, and the claim is never released;
// one success of each kind is the only correct outcome.
TEST_P(SignInStores, OfManyRacingClaimsExactlyOneWins) {
  auto store = signIns(10, 10);
  ASSERT_EQ(store->Insert(SignIn("race", "A")), PendingAuthStore::InsertStatus::kInserted);
  std::atomic<int> claimed{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (store->ClaimCallback("race") == PendingAuthStore::ClaimStatus::kClaimed) ++claimed;
      if (store->Take("race")) ++taken;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(taken.load(), 1);
}

// The empty first argument leaves out the prefix, so names end in /Memory or /Database after the
// plain suite and test name.
INSTANTIATE_TEST_SUITE_P(, SignInStores, testing::Values(Backend::kMemory, Backend::kDatabase),
                         BackendName);

// --- The token database's stores ---------------------------------------------------

using TokenStores = Backends;

// Compares field by field so that a failure names what was lost. A field added to
// ServerRegistration has to be added here too, or a store that drops it would go unnoticed.
void ExpectSameRecord(const ServerRegistration& a, const ServerRegistration& b) {
  EXPECT_EQ(a.server_id, b.server_id);
  EXPECT_EQ(a.fingerprint, b.fingerprint);
  EXPECT_EQ(a.device_name, b.device_name);
  EXPECT_EQ(a.dilithium_public, b.dilithium_public);
  EXPECT_EQ(a.dilithium_private, b.dilithium_private);
  EXPECT_EQ(a.ed25519_public, b.ed25519_public);
  EXPECT_EQ(a.ed25519_private, b.ed25519_private);
  EXPECT_EQ(a.pepper, b.pepper);
  EXPECT_EQ(a.master_mnemonic.View(), b.master_mnemonic.View());
  EXPECT_EQ(a.address, b.address);
  EXPECT_EQ(a.registered_at, b.registered_at);
  EXPECT_EQ(a.last_seen, b.last_seen);
  EXPECT_EQ(a.expires_at, b.expires_at);
  EXPECT_EQ(a.bootstrap_token, b.bootstrap_token);
  EXPECT_EQ(a.token_expires_at, b.token_expires_at);
  EXPECT_EQ(a.device_id, b.device_id);
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.token_delivered, b.token_delivered);
  EXPECT_EQ(a.awaiting_bootstrap, b.awaiting_bootstrap);
  EXPECT_EQ(a.revoked, b.revoked);
}

TEST_P(TokenStores, KeepServersAndTokensExactly) {
  auto store = tokens();
  const Timestamp now = Timestamp::FromSystem(std::chrono::system_clock::now());
  ServerRegistration one = registry::testing::SampleServer("s1", now);
  one.device_id = 5001;
  one.version = 3;
  one.address = "10.1.2.3:22";
  one.awaiting_bootstrap = true;
  store->PutServer("s1", one);
  // Put after "s1", so the order checked further down, "s0" before "s1", has to come from the
  // store and not from the order of insertion.
  store->PutServer("s0", registry::testing::SampleServer("s0", now));
  std::optional<ServerRegistration> read = store->Server("s1");
  ASSERT_TRUE(read);
  ExpectSameRecord(*read, one);
  EXPECT_TRUE(store->HasServer("s1"));
  EXPECT_FALSE(store->HasServer("s9"));
  EXPECT_EQ(store->ServerCount(), 2u);

  // The function changes the stored record in place of a read and a separate put. For an unknown
  // ID the answer is false and no record appears: Servers() still returns two.
  EXPECT_TRUE(store->UpdateServer("s1", [](ServerRegistration& record) { record.revoked = true; }));
  EXPECT_FALSE(store->UpdateServer("s9", [](ServerRegistration&) {}));
  EXPECT_TRUE(store->Server("s1")->revoked);
  EXPECT_EQ(store->FindServers([](const ServerRegistration& record) { return record.revoked; }),
            std::vector<std::string>{"s1"});
  const auto servers = store->Servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].first, "s0");
  EXPECT_EQ(servers[1].first, "s1");

  store->PutToken("s1",
                  BootstrapTokenInfo{std::string(64, 'c'), now.Add(std::chrono::hours(1)), true});
  std::optional<BootstrapTokenInfo> token = store->Token("s1");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, std::string(64, 'c'));
  // This time has to come back exactly; the sign-in times, which pass from one clock to another,
  // are allowed a millisecond.
  EXPECT_EQ(token->expires_at, now.Add(std::chrono::hours(1)));
  EXPECT_TRUE(token->delivered);
  EXPECT_EQ(store->Tokens().size(), 1u);
  store->DeleteToken("s1");
  EXPECT_FALSE(store->Token("s1"));
  store->DeleteServer("s1");
  EXPECT_FALSE(store->Server("s1"));
  EXPECT_EQ(store->ServerCount(), 1u);
}

// DeliverToken has to mark the token and return it in one step. With a read followed by a write,
// two threads could both see it undelivered and both hand it out.
TEST_P(TokenStores, OfManyRacingDeliveriesOfATokenExactlyOneWins) {
  auto store = tokens();
  const Timestamp now = Timestamp::FromSystem(std::chrono::system_clock::now());
  const std::string token(64, 'd');
  store->PutToken("s1", BootstrapTokenInfo{token, now.Add(std::chrono::hours(1)), false});
  EXPECT_FALSE(store->DeliverToken("s9"));
  std::mutex mutex;
  std::vector<BootstrapTokenInfo> delivered;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (std::optional<BootstrapTokenInfo> info = store->DeliverToken("s1")) {
        // Only the shared vector needs the lock. DeliverToken is called outside it, since the
        // calls would otherwise run one after another and not race.
        std::lock_guard lock(mutex);
        delivered.push_back(std::move(*info));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].token, token);
  EXPECT_EQ(delivered[0].expires_at, now.Add(std::chrono::hours(1)));
  // The token stays stored after the delivery, with its mark set; handing it out does not delete
  // it.
  EXPECT_TRUE(store->Token("s1")->delivered);
  // A new token can be handed out once again.
  store->PutToken("s1", BootstrapTokenInfo{std::string(64, 'f'), now, false});
  ASSERT_TRUE(store->DeliverToken("s1"));
  EXPECT_FALSE(store->DeliverToken("s1"));
}

// Fills a record and a token with values that are easy to recognise, dumps the whole database as
// text and searches it for each of them. A secret column added to these tables needs a value and a
// search of its own here.
TEST_P(TokenStores, ADumpHoldsNoSecretInTheClear) {
  if (GetParam() == Backend::kMemory) GTEST_SKIP() << "the memory store is never written";
  auto store = tokens();
  const Timestamp now = Timestamp::FromSystem(std::chrono::system_clock::now());
  ServerRegistration record = registry::testing::SampleServer("s1", now);
  record.pepper = SecureBytes(32, 0x7e);                        // "~" in any text form
  record.master_mnemonic = SecureString(std::string(64, 'm'));  // the master seed, hex
  record.bootstrap_token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  record.ed25519_private = SecureBytes(64, 0x61);  // "aaaa..."
  store->PutServer("s1", record);
  store->PutToken(
      "s1", BootstrapTokenInfo{"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210",
                               now, false});
  const std::string dump = cluster_->Dump(uri_);
  // Makes sure that the dump really contains the table, since an empty dump would pass the search
  // below without proving anything.
  ASSERT_NE(dump.find("servers"), std::string::npos) << dump.substr(0, 400);
  // PostgreSQL writes bytea values into a dump as hex digits, so an unsealed key would show up in
  // that form. The plain and Base64 forms cover a secret that was put into a text column.
  for (const std::string& secret :
       {std::string(64, 'm'), record.bootstrap_token,
        std::string("fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"),
        std::string(32, '~'), std::string(64, '7') + "e", HexEncode(record.pepper),
        Base64Encode(record.pepper), Base64Encode(record.ed25519_private),
        HexEncode(record.ed25519_private)}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
  }
}

INSTANTIATE_TEST_SUITE_P(, TokenStores, testing::Values(Backend::kMemory, Backend::kDatabase),
                         BackendName);

// --- The identity registry's entries ------------------------------------------------

using RegistryStores = Backends;
using test_support::SampleDevice;
using test_support::SampleServer;
using test_support::SampleUser;

// The registry files an entry under the hash of its fingerprint and not under the fingerprint, and
// the caller of Put passes that hash. Tests use this helper so that Put, lookup and Remove agree
// on it.
std::string Hash(const engine::Identity& identity) {
  return engine::GetIdentityFingerprintHash(identity.fingerprint);
}

TEST_P(RegistryStores, KeepBothIndexesAndReplaceOnRegistration) {
  auto store = registryStore();
  const engine::Identity user = SampleUser("fp-user");
  const engine::Identity device = SampleDevice();
  const engine::Identity server = SampleServer("s1", "fp-server");
  // Put receives only the hash and the identity. The index by server ID has to be filled from the
  // identity itself, which is why ByServerID finds "s1" below.
  for (const engine::Identity& identity : {server, user, device})
    store->Put(Hash(identity), identity);
  EXPECT_EQ(store->ByFingerprintHash(Hash(user)), user);
  EXPECT_EQ(store->ByFingerprintHash(Hash(server)), server);
  EXPECT_EQ(store->ByServerID("s1"), server);
  EXPECT_FALSE(store->ByServerID("s2"));
  EXPECT_FALSE(store->ByFingerprintHash(engine::GetIdentityFingerprintHash("other")));
  // Users and devices only, by hash.
  std::vector<std::pair<std::string, engine::Identity>> expected = {{Hash(user), user},
                                                                    {Hash(device), device}};
  // NonServerEntries returns its entries ordered by hash. Which of these two hashes is the smaller
  // is not evident here, so the expected list is sorted the same way.
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(store->NonServerEntries(), expected);

  // Fingerprint and server ID stay the same and only the name changes. Put has to replace the
  // entry under both indexes; if one kept the old name, a lookup would depend on the way it was
  // made.
  engine::Identity renamed = server;
  renamed.device_name = "other-name";
  store->Put(Hash(renamed), renamed);
  EXPECT_EQ(store->ByFingerprintHash(Hash(server)), renamed);
  EXPECT_EQ(store->ByServerID("s1"), renamed);
}

TEST_P(RegistryStores, RemovingKeepsTheServerIDEntryOfALaterRegistration) {
  auto store = registryStore();
  const engine::Identity old_key = SampleServer("s1", "fp-old");
  const engine::Identity new_key = SampleServer("s1", "fp-new");
  const engine::Identity user = SampleUser("fp-user");
  // Both keys belong to "s1". The second Put makes the server ID lead to new_key, while old_key
  // can still be found by its hash.
  for (const engine::Identity& identity : {old_key, new_key, user})
    store->Put(Hash(identity), identity);
  struct Step {
    const char* what;
    std::string hash;
    // Limits a removal to an entry of this server ID; an empty string sets no limit.
    std::string only_server_id;
    std::optional<engine::Identity> removed;
    std::optional<engine::Identity> by_server_id;  // after the step
  };
  // The steps run in order on one store. Removing the old key returns it, but "s1" already leads
  // to the new one and must go on doing so. The user's entry has no server ID "s1" and the new key
  // is not that of "s2", so both refused steps must leave their entry in place for the last two
  // steps to remove.
  const Step steps[] = {
      {"the old key: the server ID stays the new one's", Hash(old_key), "", old_key, new_key},
      {"again: nothing", Hash(old_key), "", std::nullopt, new_key},
      {"a user's entry as a server's", Hash(user), "s1", std::nullopt, new_key},
      {"the new key under another server ID", Hash(new_key), "s2", std::nullopt, new_key},
      {"the new key as s1's", Hash(new_key), "s1", new_key, std::nullopt},
      {"the user", Hash(user), "", user, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(store->Remove(step.hash, step.only_server_id), step.removed);
    EXPECT_EQ(store->ByServerID("s1"), step.by_server_id);
  }
  EXPECT_TRUE(store->NonServerEntries().empty());
}

TEST_P(RegistryStores, OfManyRacingRevocationsExactlyOneRemoves) {
  auto store = registryStore();
  const engine::Identity server = SampleServer("s1", "fp-server");
  store->Put(Hash(server), server);
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Remove returns the entry to the caller that removed it and nothing to the others, so the
      // counter holds the number of removals that took effect.
      if (store->Remove(Hash(server))) ++removed;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(removed.load(), 1);
  EXPECT_FALSE(store->ByServerID("s1"));
}

INSTANTIATE_TEST_SUITE_P(, RegistryStores, testing::Values(Backend::kMemory, Backend::kDatabase),
                         BackendName);

using SharedRegistry = Backends;

// The server entries come from the token database's records once per
// database: every record but a revoked one, none replacing an entry.
TEST_P(SharedRegistry, ServerEntriesAreFilledFromTheTokenDatabaseOnce) {
  DatabaseTokenStore tokens(*pool_, *key_);
  const Timestamp now = Timestamp::FromSystem(std::chrono::system_clock::now());
  for (const char* id : {"s1", "s2", "s3"}) {
    ServerRegistration record = registry::testing::SampleServer(id, now);
    record.device_id = 4242;
    // "s2" is the record that has to be left out; "s1" and "s3" qualify.
    record.revoked = std::string_view(id) == "s2";
    tokens.PutServer(id, std::move(record));
  }
  DatabaseRegistryStore store(*pool_,
                              [this](std::string_view line) { errors_.emplace_back(line); });
  // A registration made already stays as it is.
  engine::Identity registered = registry::ServerIdentity(*tokens.Server("s3"));
  // The changed name tells this entry from one made from the record, so the comparison further
  // down fails if filling replaced it.
  registered.device_name = "registered";
  store.Put(Hash(registered), registered);

  // Of the three records the revoked "s2" is not counted. The 2 includes "s3", although its
  // existing entry is kept and not written again.
  EXPECT_EQ(store.EnterServersOnce().value(), 2u);
  EXPECT_EQ(store.ByServerID("s1"), registry::ServerIdentity(*tokens.Server("s1")));
  EXPECT_EQ(store.ByFingerprintHash(engine::GetIdentityFingerprintHash("fp-s1")),
            store.ByServerID("s1"));
  EXPECT_FALSE(store.ByServerID("s2"));
  EXPECT_FALSE(store.ByFingerprintHash(engine::GetIdentityFingerprintHash("fp-s2")));
  EXPECT_EQ(store.ByServerID("s3"), registered);

  // Later: a revocation lasts, and nothing comes back.
  ASSERT_TRUE(store.Remove(engine::GetIdentityFingerprintHash("fp-s1")));
  // Stands for a restarted program. That the filling was done has to be remembered in the database
  // and not in the object: "s1" still has a record that is not revoked, and a second filling would
  // bring back the entry removed above.
  DatabaseRegistryStore restarted(*pool_);
  EXPECT_EQ(restarted.EnterServersOnce().value(), 0u);
  EXPECT_FALSE(restarted.ByServerID("s1"));
}

INSTANTIATE_TEST_SUITE_P(, SharedRegistry, testing::Values(Backend::kDatabase), BackendName);

// --- Base-mnemonic sessions ---------------------------------------------------------

using SessionStores = Backends;
using namespace std::chrono_literals;

TEST_P(SessionStores, StoreReplaceAndLookUpByKey) {
  auto store = sessions();
  EXPECT_FALSE(store->Lookup("t1"));
  store->Store("t1", SecureString("one two three"));
  // An empty key is a key like any other and is kept apart from "t1".
  store->Store("", SecureString("header only"));
  ASSERT_TRUE(store->Lookup("t1"));
  EXPECT_EQ(store->Lookup("t1")->View(), "one two three");
  EXPECT_EQ(store->Lookup("")->View(), "header only");
  store->Store("t1", SecureString("replaced"));
  EXPECT_EQ(store->Lookup("t1")->View(), "replaced");
  EXPECT_FALSE(store->Lookup("t2"));
  // Keys are matched with their case, so "T1" does not find "t1".
  EXPECT_FALSE(store->Lookup("T1"));
  // "t1" was stored twice but replaced, so with the empty key there are two entries and not three.
  EXPECT_EQ(store->Size(), 2u);
}

// With a lifetime of 30 minutes, the store at minute 20 replaces the words but not the expiry set
// at minute 0. At 29:59 the lookup still gives "second", and at 30:01 the entry is gone. If each
// store renewed the lifetime, it would last until minute 50.
TEST_P(SessionStores, AnEntryLivesItsLifetimeFromTheFirstStore) {
  auto store = sessions();
  store->Store("t1", SecureString("first"));
  advance(20min);
  store->Store("t1", SecureString("second"));
  advance(10min - 1s);
  ASSERT_TRUE(store->Lookup("t1"));
  EXPECT_EQ(store->Lookup("t1")->View(), "second");
  advance(2s);
  EXPECT_FALSE(store->Lookup("t1"));
  EXPECT_EQ(store->Size(), 0u);
  // After the expiry the key can be used again; what is left of the old entry must not make the
  // new one expired from the start.
  store->Store("t1", SecureString("third"));
  EXPECT_EQ(store->Lookup("t1")->View(), "third");
}

TEST_P(SessionStores, TheSweepDeletesExpiredRowsAndADumpHoldsNoSession) {
  if (GetParam() == Backend::kMemory) GTEST_SKIP() << "timers remove the memory store's entries";
  DatabaseBaseMnemonicSessions store(
      *pool_, *key_, [this](std::string_view line) { errors_.emplace_back(line); }, 30min,
      [this] { return wall(); });
  const std::string token(64, 'k');
  const std::string words = "abandon ability able about above absent absorb abstract absurd";
  store.Store(token, SecureString(words));
  store.Store("short", SecureString("other words"));
  advance(10min);
  // A second store over the same table. Its row is written at minute 10 and so expires at minute
  // 40, ten minutes after the two rows written before it.
  DatabaseBaseMnemonicSessions later(*pool_, *key_, {}, 30min, [this] { return wall(); });
  later.Store("later", SecureString("later words"));
  const std::string dump = cluster_->Dump(uri_);
  ASSERT_NE(dump.find("mnemonic_sessions"), std::string::npos);
  // The session keys are searched for as well as the words, so a key must not be readable in the
  // table either. The single word "abandon" would catch a mnemonic of which only a part is in the
  // clear.
  for (const std::string& secret : {token, words, std::string("short"), std::string("abandon")})
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;

  EXPECT_EQ(store.SweepExpired(), 0u);
  // The clock now stands at exactly 30 minutes, the expiry of the first two rows. The lookup below
  // finds nothing, so an entry is already gone at that moment and not only after it.
  advance(20min);
  // An expired row not swept yet is gone for readers, and a store over it
  // starts a lifetime of its own.
  EXPECT_FALSE(store.Lookup(token));
  store.Store("short", SecureString("new words"));
  // Only the row of token is deleted. "short" was stored anew a moment ago and now lives until
  // minute 60, and "later" lives until minute 40. The sweep covers the whole table whichever store
  // wrote the row, so the next one, made through the other store, finds nothing.
  EXPECT_EQ(later.SweepExpired(), 1u);
  EXPECT_EQ(store.SweepExpired(), 0u);
  EXPECT_EQ(store.Size(), 2u);
  // Minute 59: one minute is left for "short", while "later" expired at minute 40 and is hidden
  // although no sweep has removed it.
  advance(29min);
  EXPECT_EQ(store.Lookup("short")->View(), "new words");
  EXPECT_FALSE(store.Lookup("later"));
}

TEST_P(SessionStores, ARowOpensOnlyUnderItsOwnKey) {
  if (GetParam() == Backend::kMemory) GTEST_SKIP() << "the memory store is never written";
  auto store = sessions();
  store->Store("t1", SecureString("words one"));
  store->Store("t2", SecureString("words two"));
  // A sealed mnemonic copied to another session's row does not open there.
  constexpr Statement kSwap{"test_swap_sessions",
                            "UPDATE mnemonic_sessions SET mnemonic ="
                            " (SELECT mnemonic FROM mnemonic_sessions m"
                            "  WHERE m.session_key <> mnemonic_sessions.session_key)"};
  // Needs exactly two rows. The subquery then yields the one mnemonic of the other row; with a
  // third row it would yield two, which PostgreSQL refuses. It reads the table as it was before
  // the update, so the two values change places and neither is copied over both.
  ASSERT_TRUE(pool_->Run(kSwap, {}).has_value());
  EXPECT_FALSE(store->Lookup("t1"));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "Database error: session: sealed value does not open with this data key");
  // The reader was told only that there is no session, and the cause went to the error callback.
  // That one message was expected, so it is cleared before TearDown checks for leftovers.
  errors_.clear();
}

INSTANTIATE_TEST_SUITE_P(, SessionStores, testing::Values(Backend::kMemory, Backend::kDatabase),
                         BackendName);

// --- Pending server registrations ---------------------------------------------------

using enrol::PendingRegistrationStore;
using enrol::PendingServerRegistration;
using enrol::PollDelivery;

// Other tests rely on these values: the token test presents 64 times "t" and passes a time 25
// hours ahead to get beyond the 24 hours set here, and the dump test searches for the same token.
PendingServerRegistration Registration(const std::string& code, const std::string& client) {
  PendingServerRegistration entry;
  entry.code = code;
  entry.address = "zelk.example:8080";
  entry.client_address = client;
  entry.token = SecureString(std::string(64, 't'));
  entry.created_at = PendingServerRegistration::Clock::now();
  entry.expires_at = entry.created_at + std::chrono::hours(24);
  return entry;
}

// Equal IDs give equal contents, so a test can compare a delivered result with a second call and
// need not keep the first. Each key field has a fill byte of its own, which shows up a mix-up even
// between fields of the same length.
std::shared_ptr<const engine::ServerSetupResult> SetupResult(const std::string& server_id) {
  auto result = std::make_shared<engine::ServerSetupResult>();
  result->server_id = server_id;
  result->fingerprint = "fp-" + server_id;
  result->device_name = "rack 4";
  result->dilithium_public = Bytes(40, 0x11);
  result->ed25519_public = Bytes(32, 0x22);
  result->dilithium_private = SecureBytes(48, 0x33);
  result->ed25519_private = SecureBytes(64, 0x44);
  result->pepper = SecureBytes(32, 0x55);
  result->master_mnemonic = SecureString(std::string(64, 'e'));
  return result;
}

// What a poll was told, from any thread.
struct Answers {
  // Guards told: with two instances a waiter is called while the test's own thread is counting.
  std::mutex mutex;
  std::vector<PollDelivery> told;
  // A poll of a client of its own, so that no client's share of waiting
  // polls is reached here.
  enrol::Poller Waiter() {
    // The waiter holds a pointer to this object, so an Answers has to stay alive for as long as a
    // store may still answer one of its polls.
    return enrol::Poller{.client_address = "client " + std::to_string(++clients),
                         .waiter =
                             [this](PollDelivery delivery) {
                               std::lock_guard lock(mutex);
                               told.push_back(std::move(delivery));
                             },
                         .gone = {}};
  }
  // Atomic because several threads ask for waiters at once in the racing test, and two polls must
  // not get the same client name.
  std::atomic<int> clients{0};
  size_t Count() {
    std::lock_guard lock(mutex);
    return told.size();
  }
  // Returns a copy made under the lock, since a later answer can move the vector's elements. at()
  // throws for an answer that is not there, so the tests check Count() first.
  PollDelivery At(size_t i) {
    std::lock_guard lock(mutex);
    return told.at(i);
  }
};

using RegistrationStores = Backends;

TEST_P(RegistrationStores, KeepEverythingOfARegistrationAndCountTheCaps) {
  auto store = registrations(3, 2);
  const PendingServerRegistration entry = Registration("r1", "A");
  ASSERT_EQ(store->Insert(entry), PendingRegistrationStore::InsertStatus::kInserted);
  std::optional<PendingServerRegistration> found = store->Find("r1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, entry.address);
  EXPECT_EQ(found->client_address, "A");
  EXPECT_EQ(found->token.View(), entry.token.View());
  EXPECT_LT(std::chrono::abs(found->expires_at - entry.expires_at), std::chrono::milliseconds(1));
  EXPECT_FALSE(found->opened);
  store->MarkOpened("r1");
  EXPECT_TRUE(store->Find("r1")->opened);
  EXPECT_FALSE(store->Find("other"));

  using S = PendingRegistrationStore::InsertStatus;
  struct Step {
    const char* code;
    const char* client;
    S expected;
  };
  // "r1" already has one of A's two places, so "r2" fills A's share and "r3" is refused for the
  // client. "r4" takes the third place of all; "r5" is within B's share but finds the store full.
  const Step steps[] = {
      {"r2", "A", S::kInserted},
      {"r3", "A", S::kClientFull},
      {"r4", "B", S::kInserted},
      {"r5", "B", S::kFull},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.code);
    EXPECT_EQ(store->Insert(Registration(step.code, step.client)), step.expected);
  }
  EXPECT_EQ(store->Size(), 3u);
  EXPECT_EQ(store->Slots(), 3u);
  // A registration that leaves gives its place back at once; a second
  // removal finds nothing (the expiry is audited once).
  EXPECT_TRUE(store->Remove("r1"));
  EXPECT_FALSE(store->Remove("r1"));
  EXPECT_EQ(store->Insert(Registration("r5", "B")), S::kInserted);
  // The place of "r1" went back with Remove, so this call has nothing to release. If it lowered
  // the count again, the store would see 2 places taken while "r2", "r4" and "r5" are all there,
  // and would admit one too many.
  store->ReleaseSlot("A");
  EXPECT_EQ(store->Slots(), 3u);
}

TEST_P(RegistrationStores, AResultWithNoPollWaitingIsKeptForTheNextPoll) {
  auto store = registrations(10, 10);
  using D = PendingRegistrationStore::DeliverStatus;
  using W = PendingRegistrationStore::WaitStatus;
  ASSERT_EQ(store->Insert(Registration("r", "A")),
            PendingRegistrationStore::InsertStatus::kInserted);
  EXPECT_EQ(store->Deliver("missing", SetupResult("s0")), D::kNotFound);
  // With no poll waiting, the first result is kept and the second takes its place. The status
  // tells the two cases apart, and the next poll gets only "s2".
  EXPECT_EQ(store->Deliver("r", SetupResult("s1")), D::kQueued);
  EXPECT_EQ(store->Deliver("r", SetupResult("s2")), D::kReplaced);
  Answers answers;
  EXPECT_EQ(store->Wait("missing", 1, answers.Waiter(), PendingServerRegistration::Clock::now()),
            W::kNotFound);
  EXPECT_EQ(store->Wait("r", 2, answers.Waiter(), PendingServerRegistration::Clock::now()),
            W::kDelivered);
  // kDelivered means that the waiter was called before Wait returned, so the answer can be read
  // without waiting. The count of 1 also shows that the poll for the missing code was told by its
  // status alone.
  ASSERT_EQ(answers.Count(), 1u);
  const PollDelivery told = answers.At(0);
  ASSERT_EQ(told.kind, PollDelivery::Kind::kResult);
  const engine::ServerSetupResult expected = *SetupResult("s2");
  EXPECT_EQ(told.result->server_id, expected.server_id);
  EXPECT_EQ(told.result->fingerprint, expected.fingerprint);
  EXPECT_EQ(told.result->device_name, expected.device_name);
  EXPECT_EQ(told.result->dilithium_public, expected.dilithium_public);
  EXPECT_EQ(told.result->ed25519_public, expected.ed25519_public);
  EXPECT_EQ(told.result->dilithium_private, expected.dilithium_private);
  EXPECT_EQ(told.result->ed25519_private, expected.ed25519_private);
  EXPECT_EQ(told.result->pepper, expected.pepper);
  EXPECT_EQ(told.result->master_mnemonic.View(), expected.master_mnemonic.View());
  // The result was handed out once: the registration is gone.
  EXPECT_EQ(store->Size(), 0u);
  EXPECT_EQ(store->Wait("r", 3, answers.Waiter(), PendingServerRegistration::Clock::now()),
            W::kNotFound);
}

TEST_P(RegistrationStores, AWaitingPollIsAnsweredOnce) {
  auto store = registrations(10, 10);
  using W = PendingRegistrationStore::WaitStatus;
  const auto now = PendingServerRegistration::Clock::now();
  ASSERT_EQ(store->Insert(Registration("a", "A")),
            PendingRegistrationStore::InsertStatus::kInserted);
  ASSERT_EQ(store->Insert(Registration("b", "A")),
            PendingRegistrationStore::InsertStatus::kInserted);
  PendingServerRegistration old = Registration("c", "A");
  // Insert accepts an entry that has already expired; it is Wait, further down, that notices.
  old.expires_at = now - std::chrono::seconds(1);
  ASSERT_EQ(store->Insert(old), PendingRegistrationStore::InsertStatus::kInserted);

  Answers to_result, to_timeout, to_removed, to_expired;
  // The second argument is the number of the poll. TimeOut and Abandon name it again, so a late
  // time-out reaches only the poll it was meant for and not a newer one for the same registration.
  ASSERT_EQ(store->Wait("a", 11, to_result.Waiter(), now), W::kWaiting);
  ASSERT_EQ(store->Wait("b", 12, to_timeout.Waiter(), now), W::kWaiting);
  EXPECT_EQ(store->Waiting(), 2u);
  EXPECT_EQ(store->Deliver("a", SetupResult("s1")),
            PendingRegistrationStore::DeliverStatus::kToPoll);
  store->TimeOut("a", 11);  // answered already: nothing more
  ASSERT_EQ(to_result.Count(), 1u);
  EXPECT_EQ(to_result.At(0).kind, PollDelivery::Kind::kResult);
  EXPECT_EQ(to_result.At(0).result->server_id, "s1");

  // The time-out ends the poll with kPending but leaves the registration in place, so the client
  // can poll again and still get its result.
  store->TimeOut("b", 12);
  ASSERT_EQ(to_timeout.Count(), 1u);
  EXPECT_EQ(to_timeout.At(0).kind, PollDelivery::Kind::kPending);
  // After the time-out the next result waits for the next poll.
  EXPECT_EQ(store->Deliver("b", SetupResult("s2")),
            PendingRegistrationStore::DeliverStatus::kQueued);
  // The result kept for "b" comes back here under a new poll number. The answer to a removal is
  // checked separately, through closed.
  ASSERT_EQ(store->Wait("b", 13, to_removed.Waiter(), now), W::kDelivered);
  EXPECT_EQ(to_removed.At(0).result->server_id, "s2");

  ASSERT_EQ(store->Insert(Registration("d", "A")),
            PendingRegistrationStore::InsertStatus::kInserted);
  Answers closed;
  ASSERT_EQ(store->Wait("d", 14, closed.Waiter(), now), W::kWaiting);
  // Removing a registration also answers the poll that waits for it, so no client is left hanging
  // on an entry that is gone.
  EXPECT_TRUE(store->Remove("d"));
  ASSERT_EQ(closed.Count(), 1u);
  EXPECT_EQ(closed.At(0).kind, PollDelivery::Kind::kClosed);

  // For an expired registration the status is the whole answer: the waiter is not called, and Find
  // no longer returns the entry.
  EXPECT_EQ(store->Wait("c", 15, to_expired.Waiter(), now), W::kExpired);
  EXPECT_EQ(to_expired.Count(), 0u);
  EXPECT_FALSE(store->Find("c"));
  EXPECT_EQ(store->Waiting(), 0u);
}

// A poll whose client has gone is answered "gone" and gives its place back at
// once; the registration's result, there already or coming later, waits for
// the next poll.
TEST_P(RegistrationStores, AnAbandonedPollGivesItsPlaceBackAndLeavesTheResult) {
  auto store = registrations(10, 10);
  using W = PendingRegistrationStore::WaitStatus;
  const auto now = PendingServerRegistration::Clock::now();
  ASSERT_EQ(store->Insert(Registration("a", "A")),
            PendingRegistrationStore::InsertStatus::kInserted);
  Answers gone, next;
  ASSERT_EQ(store->Wait("a", 21, gone.Waiter(), now), W::kWaiting);
  EXPECT_EQ(store->Waiting(), 1u);
  store->Abandon("a", 21);
  ASSERT_EQ(gone.Count(), 1u);
  EXPECT_EQ(gone.At(0).kind, PollDelivery::Kind::kGone);
  EXPECT_EQ(store->Waiting(), 0u);
  store->Abandon("a", 21);  // once only
  store->TimeOut("a", 21);
  EXPECT_EQ(gone.Count(), 1u);

  // Nobody waits any more, so the result is queued. Handing it to poll 21, whose client has gone,
  // would lose it.
  EXPECT_EQ(store->Deliver("a", SetupResult("s1")),
            PendingRegistrationStore::DeliverStatus::kQueued);
  ASSERT_EQ(store->Wait("a", 22, next.Waiter(), now), W::kDelivered);
  ASSERT_EQ(next.Count(), 1u);
  EXPECT_EQ(next.At(0).result->server_id, "s1");
}

TEST_P(RegistrationStores, ARegistrationTokenAdmitsOneRegistration) {
  auto store = registrations(10, 10);
  const auto now = PendingServerRegistration::Clock::now();
  ASSERT_EQ(store->Insert(Registration("r", "A")),
            PendingRegistrationStore::InsertStatus::kInserted);
  const std::string token(64, 't');
  struct Case {
    const char* what;
    std::string code;
    std::string token;
    PendingServerRegistration::Clock::time_point at;
    bool claimed;
  };
  // The refused attempts come first on purpose: if one of them used the token up, the correct one
  // after them would fail. That one succeeds once and its repetition is refused. The time is
  // passed in with each attempt, so the expired case needs no change of clock.
  const Case cases[] = {
      {"another token", "r", std::string(64, 'u'), now, false},
      {"a shorter token", "r", std::string(63, 't'), now, false},
      {"another code", "x", token, now, false},
      {"after the expiry", "r", token, now + std::chrono::hours(25), false},
      {"the token", "r", token, now, true},
      {"the token again", "r", token, now, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store->ClaimToken(c.code, c.token, c.at), c.claimed);
  }
  // A registration that failed gives it back.
  store->ReleaseToken("r");
  EXPECT_TRUE(store->ClaimToken("r", token, now));
}

INSTANTIATE_TEST_SUITE_P(, RegistrationStores,
                         testing::Values(Backend::kMemory, Backend::kDatabase), BackendName);

// Two instances: two pools and two stores on one database, each store
// hearing the database's notifications as an instance does.
class TwoInstanceRegistrations : public Backends {
 protected:
  void SetUp() override {
    Backends::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function. Without this
    // check the lines below would go on with no pool and no key.
    if (IsSkipped() || HasFatalFailure()) return;
    Result<std::unique_ptr<Pool>> other = Pool::Open({.uri = uri_});
    ASSERT_TRUE(other.has_value());
    other_pool_ = std::move(*other);
    a_ = databaseRegistrations(*pool_);
    b_ = databaseRegistrations(*other_pool_);
    // Started after both stores exist, because a notification can arrive as soon as a listener is
    // open and its callback refers to the store.
    a_listener_ = listen(*a_);
    b_listener_ = listen(*b_);
  }
  void TearDown() override {
    // The listeners go first: their callbacks refer to a_ and b_ and can write to errors_, which
    // the base TearDown reads without taking the lock.
    a_listener_.reset();
    b_listener_.reset();
    Backends::TearDown();
  }
  // The first callback passes on the code named in a notification. The second makes the store look
  // at its waiting polls again, for what was sent while the connection was down and so never
  // arrived.
  std::unique_ptr<Listener> listen(DatabasePendingRegistrationStore& store) {
    Result<std::unique_ptr<Listener>> listener = Listener::Open(
        uri_, kRegistrationChannel, [&store](std::string_view code) { store.Notified(code); },
        [&store] { store.Recheck(); });
    EXPECT_TRUE(listener.has_value()) << listener.error().Message();
    return listener ? std::move(*listener) : nullptr;
  }

  // Members are destroyed in reverse order, so the listeners end before the stores they call, and
  // b_ ends before the pool it works through.
  std::unique_ptr<Pool> other_pool_;
  std::unique_ptr<DatabasePendingRegistrationStore> a_;
  std::unique_ptr<DatabasePendingRegistrationStore> b_;
  std::unique_ptr<Listener> a_listener_;
  std::unique_ptr<Listener> b_listener_;
};

TEST_P(TwoInstanceRegistrations, ARegistrationCompletedOnOneWakesThePollOnTheOther) {
  using W = PendingRegistrationStore::WaitStatus;
  const auto now = PendingServerRegistration::Clock::now();
  ASSERT_EQ(a_->Insert(Registration("r1", "A")), PendingRegistrationStore::InsertStatus::kInserted);
  ASSERT_EQ(a_->Insert(Registration("r2", "A")), PendingRegistrationStore::InsertStatus::kInserted);
  Answers result, closed;
  ASSERT_EQ(a_->Wait("r1", 1, result.Waiter(), now), W::kWaiting);
  ASSERT_EQ(a_->Wait("r2", 2, closed.Waiter(), now), W::kWaiting);
  // The caps and the rows are the deployment's.
  EXPECT_EQ(b_->Size(), 2u);
  // The poll waits in a_, yet b_ answers kToPoll, so it has to learn from the database that a poll
  // is waiting elsewhere. The waiter is called in a_ once the notification arrives, which is why
  // the test waits for the answer and does not look at once.
  EXPECT_EQ(b_->Deliver("r1", SetupResult("s1")), PendingRegistrationStore::DeliverStatus::kToPoll);
  ASSERT_TRUE(test_support::Eventually([&] { return result.Count() == 1; }));
  EXPECT_EQ(result.At(0).kind, PollDelivery::Kind::kResult);
  EXPECT_EQ(result.At(0).result->pepper, SetupResult("s1")->pepper);
  EXPECT_TRUE(b_->Remove("r2"));
  ASSERT_TRUE(test_support::Eventually([&] { return closed.Count() == 1; }));
  EXPECT_EQ(closed.At(0).kind, PollDelivery::Kind::kClosed);
  EXPECT_TRUE(test_support::Eventually([&] { return a_->Waiting() == 0; }));
  EXPECT_EQ(a_->Size(), 0u);
  // Time-outs that come after the answers must find nothing to do; each poll still has exactly one
  // answer.
  a_->TimeOut("r1", 1);
  a_->TimeOut("r2", 2);
  EXPECT_EQ(result.Count(), 1u);
  EXPECT_EQ(closed.Count(), 1u);
}

TEST_P(TwoInstanceRegistrations, AWaitingPollHearsOfAResultAfterTheDatabaseRestarted) {
  const auto now = PendingServerRegistration::Clock::now();
  ASSERT_EQ(a_->Insert(Registration("r", "A")), PendingRegistrationStore::InsertStatus::kInserted);
  Answers answers;
  ASSERT_EQ(a_->Wait("r", 1, answers.Waiter(), now),
            PendingRegistrationStore::WaitStatus::kWaiting);
  ASSERT_TRUE(cluster_->Stop());
  ASSERT_TRUE(cluster_->Start());
  // The notification connection comes back and looks again; the result
  // reaches the poll whether it hears of it or finds it then.
  ASSERT_TRUE(test_support::Eventually([&] {
    // Each try is a real delivery. While b_ has no working connection the test takes kNotFound as
    // "try again", and the first other status ends the loop, so no second result is sent. Queued
    // and given to a poll are both accepted, as the restart leaves open which of them applies.
    return b_->Deliver("r", SetupResult("s1")) !=
           PendingRegistrationStore::DeliverStatus::kNotFound;
  }));
  ASSERT_TRUE(test_support::Eventually([&] { return answers.Count() == 1; }));
  EXPECT_EQ(answers.At(0).kind, PollDelivery::Kind::kResult);
  EXPECT_EQ(answers.At(0).result->server_id, "s1");
  // The pools' lost connections were reported while the database was away.
  std::lock_guard lock(errors_mutex_);
  errors_.clear();
}

TEST_P(TwoInstanceRegistrations, TheSweepRemovesWhatAStoppedInstanceLeftOnce) {
  const auto now = PendingServerRegistration::Clock::now();
  PendingServerRegistration expired = Registration("expired", "A");
  expired.created_at = now - std::chrono::hours(25);
  expired.expires_at = now - std::chrono::hours(1);
  PendingServerRegistration unopened = Registration("unopened", "A");
  // Created 30 minutes ago, more than the 600 seconds passed to the sweep, but not yet expired. It
  // is swept only because nobody opened it; "opened" has the same age and differs in nothing but
  // that mark.
  unopened.created_at = now - std::chrono::minutes(30);
  PendingServerRegistration opened = Registration("opened", "A");
  opened.created_at = now - std::chrono::minutes(30);
  for (const PendingServerRegistration& entry :
       {expired, unopened, opened, Registration("new", "A")})
    ASSERT_EQ(a_->Insert(entry), PendingRegistrationStore::InsertStatus::kInserted);
  a_->MarkOpened("opened");
  Answers closed;
  ASSERT_EQ(a_->Wait("unopened", 1, closed.Waiter(), now),
            PendingRegistrationStore::WaitStatus::kWaiting);

  std::vector<std::string> swept =
      b_->SweepExpired(std::chrono::seconds(30), std::chrono::seconds(600));
  // The order in which a sweep returns the codes is not part of the test, so they are sorted
  // before the comparison.
  std::sort(swept.begin(), swept.end());
  EXPECT_EQ(swept, (std::vector<std::string>{"expired", "unopened"}));
  // The first sweep took the rows out of the shared database, so the other instance finds none.
  // Each removed registration is thus reported by one instance only.
  EXPECT_TRUE(a_->SweepExpired(std::chrono::seconds(30), std::chrono::seconds(600)).empty());
  EXPECT_EQ(a_->Size(), 2u);
  // The poll that waited on the other instance is told "closed".
  ASSERT_TRUE(test_support::Eventually([&] { return closed.Count() == 1; }));
  EXPECT_EQ(closed.At(0).kind, PollDelivery::Kind::kClosed);
}

TEST_P(TwoInstanceRegistrations, ManyRacingRemovalsAndTakesHandEachRowOutOnce) {
  const auto now = PendingServerRegistration::Clock::now();
  for (const char* code : {"x", "y"})
    ASSERT_EQ(a_->Insert(Registration(code, "A")),
              PendingRegistrationStore::InsertStatus::kInserted);
  // Queued before the threads start, so the first Wait to reach "y" takes the result at once and
  // the others find no registration. No poll stays waiting, and the count can be read right after
  // the joins.
  ASSERT_EQ(b_->Deliver("y", SetupResult("s")), PendingRegistrationStore::DeliverStatus::kQueued);
  std::atomic<int> removed{0};
  Answers taken;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Even threads use one instance and odd threads the other, so the calls race through two
      // pools. A lock inside one store would not be enough to pass; the database has to decide who
      // gets the row.
      DatabasePendingRegistrationStore& store = i % 2 == 0 ? *a_ : *b_;
      if (store.Remove("x")) ++removed;
      // The numbers 100 to 107 keep the polls apart. The losers learn from the returned status
      // that "y" is gone, and their waiters stay silent.
      store.Wait("y", static_cast<uint64_t>(100 + i), taken.Waiter(), now);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(removed.load(), 1);
  EXPECT_EQ(taken.Count(), 1u);
}

TEST_P(TwoInstanceRegistrations, ADumpHoldsNoRegistrationSecretInTheClear) {
  ASSERT_EQ(a_->Insert(Registration("r", "A")), PendingRegistrationStore::InsertStatus::kInserted);
  // With no poll waiting the result is written to the database, keys and mnemonic included, which
  // is what makes the search below meaningful.
  ASSERT_EQ(a_->Deliver("r", SetupResult("s")), PendingRegistrationStore::DeliverStatus::kQueued);
  const std::string dump = cluster_->Dump(uri_);
  // Shows that the table is in the dump; without it the search would also succeed on an empty one.
  ASSERT_NE(dump.find("registration_pending"), std::string::npos);
  const engine::ServerSetupResult result = *SetupResult("s");
  for (const std::string& secret :
       {std::string(64, 't'), std::string(64, 'e'), HexEncode(result.pepper),
        HexEncode(result.ed25519_private), HexEncode(result.dilithium_private),
        Base64Encode(result.pepper)}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
  }
}

// Database only: each test needs two stores that see the same rows.
INSTANTIATE_TEST_SUITE_P(, TwoInstanceRegistrations, testing::Values(Backend::kDatabase),
                         BackendName);

}  // namespace
}  // namespace qor99::database
