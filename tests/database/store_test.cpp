// The stores behind the flows' and the registry's interfaces, one table of
// cases run against each backend: in memory, and in the shared database.
#include <gtest/gtest.h>

#include <thread>

#include "database/schema.h"
#include "database/signin_store.h"
#include "database/token_store.h"
#include "registry/support.h"
#include "support/postgres_cluster.h"

namespace qor99::database {
namespace {

using registry::BootstrapTokenInfo;
using registry::ServerRegistration;
using registry::Timestamp;
using signin::PendingAuth;
using signin::PendingAuthStore;

enum class Backend { kMemory, kDatabase };

std::string BackendName(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kMemory ? "Memory" : "Database";
}

// Keeps the database of one test, when the backend needs one.
class Backends : public testing::TestWithParam<Backend> {
 protected:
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
  void TearDown() override { EXPECT_TRUE(errors_.empty()) << errors_.front(); }

  test_support::PostgresCluster* cluster_ = nullptr;
  std::string uri_;
  std::unique_ptr<Pool> pool_;
  std::optional<DataKey> key_;
  std::vector<std::string> errors_;
};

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

TEST_P(SignInStores, ACallbackIsClaimedOnceAndAResultHandedOutOnce) {
  auto store = signIns(10, 10);
  using C = PendingAuthStore::ClaimStatus;
  using P = PendingAuthStore::PutStatus;
  ASSERT_EQ(store->Insert(SignIn("c", "A")), PendingAuthStore::InsertStatus::kInserted);
  EXPECT_EQ(store->ClaimCallback("missing"), C::kGone);
  EXPECT_EQ(store->ClaimCallback("c"), C::kClaimed);
  EXPECT_EQ(store->ClaimCallback("c"), C::kBusy);
  EXPECT_FALSE(store->TakeWithResult("c"));
  EXPECT_EQ(store->ReleaseCallback("c", signin::AuthResult{true, "ada"}), P::kStored);
  EXPECT_EQ(store->ClaimCallback("c"), C::kApproved);
  EXPECT_EQ(store->ReleaseCallback("c", signin::AuthResult{false, "eve"}), P::kFull);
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

INSTANTIATE_TEST_SUITE_P(, SignInStores, testing::Values(Backend::kMemory, Backend::kDatabase),
                         BackendName);

// --- The token database's stores ---------------------------------------------------

using TokenStores = Backends;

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
  store->PutServer("s0", registry::testing::SampleServer("s0", now));
  std::optional<ServerRegistration> read = store->Server("s1");
  ASSERT_TRUE(read);
  ExpectSameRecord(*read, one);
  EXPECT_TRUE(store->HasServer("s1"));
  EXPECT_FALSE(store->HasServer("s9"));
  EXPECT_EQ(store->ServerCount(), 2u);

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
  EXPECT_EQ(token->expires_at, now.Add(std::chrono::hours(1)));
  EXPECT_TRUE(token->delivered);
  EXPECT_EQ(store->Tokens().size(), 1u);
  store->DeleteToken("s1");
  EXPECT_FALSE(store->Token("s1"));
  store->DeleteServer("s1");
  EXPECT_FALSE(store->Server("s1"));
  EXPECT_EQ(store->ServerCount(), 1u);
}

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
  ASSERT_NE(dump.find("servers"), std::string::npos) << dump.substr(0, 400);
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

}  // namespace
}  // namespace qor99::database
