/*
 * Runs a connection pool against a real PostgreSQL server and checks values in both directions,
 * the bound on connections, transactions, error texts and recovery from a restart. The fixture
 * takes the shared cluster and creates a database for each test, and open puts that database's
 * address into whatever options the test passes. The tests send fixed statements through Run or
 * Transaction and read cells by row and column. Where no cluster is available they are skipped
 * with the reason.
 */
#include "database/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/postgres_cluster.h"

namespace qor99::database {
namespace {

using test_support::Eventually;

// The second column tells an SQL NULL from an empty string, which the text alone might not show.
constexpr Statement kEchoText{"test_echo_text", "SELECT $1::text, $1::text IS NULL"};
constexpr Statement kEchoBytes{"test_echo_bytes", "SELECT $1::bytea, length($1::bytea)"};
constexpr Statement kMakeTable{"test_make", "CREATE TABLE IF NOT EXISTS t (v text)"};
constexpr Statement kInsert{"test_insert", "INSERT INTO t VALUES ($1)"};
constexpr Statement kCount{"test_count", "SELECT count(*) FROM t"};
constexpr Statement kBackend{"test_backend", "SELECT pg_backend_pid()"};

class PoolTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cluster_ = test_support::SharedPostgresCluster(why);
    if (cluster_ == nullptr) GTEST_SKIP() << why;
    // A database of its own keeps table t and its rows from carrying over, which the exact row
    // counts in these tests rely on.
    uri_ = cluster_->NewDatabase();
  }
  std::unique_ptr<Pool> open(Pool::Options options = {}) {
    // Replaces any uri the caller set, so tests that need other options leave it empty.
    options.uri = uri_;
    Result<std::unique_ptr<Pool>> pool = Pool::Open(std::move(options));
    // GoogleTest evaluates the streamed text only on failure, so error() is not called for a pool
    // that opened.
    EXPECT_TRUE(pool.has_value()) << pool.error().Message();
    return pool ? std::move(*pool) : nullptr;
  }
  test_support::PostgresCluster* cluster_ = nullptr;
  std::string uri_;
};

TEST_F(PoolTest, ValuesTravelAsParametersUnchanged) {
  std::unique_ptr<Pool> pool = open();
  ASSERT_TRUE(pool);
  const std::string texts[] = {
      "",
      "plain",
      "it's",
      "'; DROP TABLE t; --",
      "back\\slash",
      "$1",
      "caf\xc3\xa9 \xe2\x9c\x85",
      std::string(10000, 'x'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    Result<Rows> rows = pool->Run(kEchoText, {Param(text)});
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    EXPECT_EQ(rows->Text(0, 0), text);
    EXPECT_FALSE(rows->Boolean(0, 1));
  }
  Result<Rows> null = pool->Run(kEchoText, {Param::Null()});
  ASSERT_TRUE(null.has_value());
  EXPECT_TRUE(null->IsNull(0, 0));
  EXPECT_TRUE(null->Boolean(0, 1));

  // Zero bytes at both ends would be lost if the value were handled as a C string. The server's
  // own length of 6 shows that they all arrived, separately from the way back.
  const Bytes bytes = {0, 1, 0x27, 0x5c, 0xff, 0};
  Result<Rows> binary = pool->Run(kEchoBytes, {Param::Binary(bytes)});
  ASSERT_TRUE(binary.has_value()) << binary.error().Message();
  EXPECT_EQ(binary->Binary(0, 0), bytes);
  EXPECT_EQ(binary->Integer(0, 1), 6);
}

TEST_F(PoolTest, NeverOpensMoreThanItsBound) {
  // Six threads share two connections, so most of them have to wait for one; the long acquire
  // timeout keeps a slow machine from turning such a wait into a failure.
  std::unique_ptr<Pool> pool =
      open({.uri = {}, .max_connections = 2, .acquire_timeout = std::chrono::minutes(2)});
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Run(kMakeTable, {}).has_value());
  std::atomic<size_t> most{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!pool->Run(kInsert, {Param("row")})) ++failures;
        size_t open_now = pool->OpenConnections();
        size_t seen = most.load();
        // Keeps the highest count seen by a thread; a failed exchange loads the current maximum
        // into seen and the comparison is made again.
        while (open_now > seen && !most.compare_exchange_weak(seen, open_now)) {
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 2u);
  // 6 threads with 20 inserts each make 120 rows, so no insert was lost or made twice.
  EXPECT_EQ(pool->Run(kCount, {})->Integer(0, 0), 120);
}

TEST_F(PoolTest, TransactionCommitsOrLeavesNothing) {
  std::unique_ptr<Pool> pool = open();
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Run(kMakeTable, {}).has_value());
  Result<> failed = pool->Transaction([](Connection& connection) -> Result<> {
    const Param value("dropped");
    if (Result<Rows> rows = connection.Run(kInsert, std::span(&value, 1)); !rows)
      return std::unexpected(rows.error());
    // The insert has already succeeded here. Returning an error has to undo it, and the same
    // message comes out of Transaction.
    return Fail("changed my mind");
  });
  EXPECT_EQ(failed.error().Message(), "changed my mind");
  EXPECT_EQ(pool->Run(kCount, {})->Integer(0, 0), 0);
  Result<> done = pool->Transaction([](Connection& connection) -> Result<> {
    const Param value("kept");
    if (Result<Rows> rows = connection.Run(kInsert, std::span(&value, 1)); !rows)
      return std::unexpected(rows.error());
    return {};
  });
  EXPECT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(pool->Run(kCount, {})->Integer(0, 0), 1);
}

TEST_F(PoolTest, ADatabaseThatCannotBeReachedIsAnErrorWithoutThePassword) {
  // libpq takes a host that starts with a slash as a directory of Unix sockets, so a missing
  // directory makes the connection fail without any network.
  Result<std::unique_ptr<Pool>> pool =
      Pool::Open({.uri = "postgresql://qor99:hunter2secret@/none?host=/nonexistent-qor99"});
  ASSERT_FALSE(pool.has_value());
  EXPECT_TRUE(pool.error().Message().starts_with("cannot connect to the database: "))
      << pool.error().Message();
  EXPECT_EQ(pool.error().Message().find("hunter2secret"), std::string::npos);
  // A malformed option libpq quotes back is scrubbed too.
  Result<std::unique_ptr<Pool>> quoted = Pool::Open(
      {.uri = "postgresql://qor99:hunter2secret@/none?host=/x&connect_timeout=hunter2secret"});
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().Message().find("hunter2secret"), std::string::npos)
      << quoted.error().Message();
  EXPECT_EQ(Pool::Open({.uri = "mysql://x"}).error().Message(),
            "database URL must start with postgresql://");
}

TEST_F(PoolTest, ReconnectsAfterTheDatabaseRestarts) {
  std::unique_ptr<Pool> pool = open({.uri = {},
                                     .backoff_min = std::chrono::milliseconds(10),
                                     .backoff_max = std::chrono::milliseconds(200)});
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Run(kBackend, {}).has_value());
  EXPECT_TRUE(pool->Reachable());

  ASSERT_TRUE(cluster_->Stop());
  // The connection used before the stop is dead now. Run has to say so with an error, and
  // Reachable turns false until a later call succeeds.
  Result<Rows> down = pool->Run(kBackend, {});
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().Message().starts_with("database unreachable")) << down.error().Message();
  EXPECT_FALSE(pool->Reachable());

  ASSERT_TRUE(cluster_->Start());
  // Back-off: the first calls after the start may still be refused.
  EXPECT_TRUE(Eventually([&] { return pool->Run(kBackend, {}).has_value(); }));
  EXPECT_TRUE(pool->Reachable());
}

}  // namespace
}  // namespace qor99::database
