/*
 * Checks how the database schema is created and brought up to date, and the test a starting
 * program makes against it. Each test gets a pool on a new, empty database. Migrate takes the
 * database to the program's version, and CheckSchema accepts that version while refusing a
 * missing, an older and a newer one with separate messages. The table qor99_schema holds one row
 * for each applied step, so the tests read it to count steps and write to it to imitate a later
 * program.
 */
#include "database/schema.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/postgres_cluster.h"

namespace qor99::database {
namespace {

constexpr Statement kSteps{"test_steps", "SELECT count(*) FROM qor99_schema"};
constexpr Statement kAhead{"test_ahead", "INSERT INTO qor99_schema VALUES (999)"};
constexpr Statement kTables{"test_tables",
                            "SELECT count(*) FROM information_schema.tables"
                            " WHERE table_name IN ('signin_pending', 'servers', 'bootstrap_tokens',"
                            " 'registration_pending', 'registry_identities', 'registry_server_ids',"
                            " 'registry_state', 'mnemonic_sessions')"};

class SchemaTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    test_support::PostgresCluster* cluster = test_support::SharedPostgresCluster(why);
    if (cluster == nullptr) GTEST_SKIP() << why;
    Result<std::unique_ptr<Pool>> pool = Pool::Open({.uri = cluster->NewDatabase()});
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    pool_ = std::move(*pool);
  }
  std::unique_ptr<Pool> pool_;
};

TEST_F(SchemaTest, AStartRefusesADatabaseWithoutTheSchema) {
  EXPECT_EQ(SchemaVersion(*pool_).value(), 0);
  EXPECT_EQ(CheckSchema(*pool_).error().Message(),
            "database has no schema: run qor99 --database URL --migrate");
}

TEST_F(SchemaTest, MigrateAppliesEachStepOnceEvenWhenRacing) {
  std::vector<std::thread> threads;
  // One slot for each thread, allocated before the threads start: each writes only its own element
  // and the vector never moves underneath them.
  std::vector<Result<int64_t>> reached(3);
  for (size_t i = 0; i < reached.size(); ++i) {
    threads.emplace_back([&, i] { reached[i] = Migrate(*pool_); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Result<int64_t>& version : reached) {
    ASSERT_TRUE(version.has_value()) << version.error().Message();
    EXPECT_EQ(*version, kSchemaVersion);
  }
  // A step recorded twice by racing callers would leave more rows here than the version number.
  EXPECT_EQ(pool_->Run(kSteps, {})->Integer(0, 0), kSchemaVersion);
  EXPECT_EQ(pool_->Run(kTables, {})->Integer(0, 0), 8);
  EXPECT_TRUE(CheckSchema(*pool_).has_value());
  // Again: nothing to do.
  EXPECT_EQ(Migrate(*pool_).value(), kSchemaVersion);
  EXPECT_EQ(pool_->Run(kSteps, {})->Integer(0, 0), kSchemaVersion);
}

TEST_F(SchemaTest, ADatabaseOfTheLastReleaseIsRefusedUntilMigrated) {
  // Stops after step 2, which leaves the database as a program with that version would have it.
  ASSERT_EQ(Migrate(*pool_, 2).value(), 2);
  EXPECT_EQ(CheckSchema(*pool_).error().Message(),
            "database schema version 2 is older than this program's 3: run qor99 --database URL "
            "--migrate");
  EXPECT_EQ(Migrate(*pool_).value(), kSchemaVersion);
  EXPECT_TRUE(CheckSchema(*pool_).has_value());
  EXPECT_EQ(pool_->Run(kTables, {})->Integer(0, 0), 8);
}

TEST_F(SchemaTest, ADatabaseOfANewerProgramIsLeftAlone) {
  ASSERT_TRUE(Migrate(*pool_).has_value());
  // The row 999 alone makes the database look newer; its tables are unchanged.
  ASSERT_TRUE(pool_->Run(kAhead, {}).has_value());
  EXPECT_EQ(CheckSchema(*pool_).error().Message(),
            "database schema version 999 is newer than this program's 3: upgrade this instance");
  EXPECT_EQ(Migrate(*pool_).error().Message(),
            "database schema version 999 is newer than this program's 3");
}

}  // namespace
}  // namespace qor99::database
