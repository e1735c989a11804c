// Test helper: a throw-away PostgreSQL cluster.
//
// `initdb` in a fresh temporary directory, run as an unprivileged account
// when the tests run as root (PostgreSQL refuses root); the server listens on
// a Unix socket in that directory only (listen_addresses ''), trusts local
// connections, and is removed with the directory when the cluster object
// ends. Each test takes a database of its own (`NewDatabase`), so tests in
// one executable share one cluster without seeing each other's rows.
//
// `Stop` and `Start` stop and start the server on the same directory (the
// database restarted under a running service).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor99::test_support {

class PostgresCluster {
 public:
  // Where the PostgreSQL server binaries are, or nothing when they are not
  // installed.
  static std::optional<std::string> BinaryDirectory();

  // A running cluster, or nothing (with the reason in `why`) when it could
  // not be made.
  static std::unique_ptr<PostgresCluster> Create(std::string& why);
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // Creates an empty database and returns its connection URI.
  std::string NewDatabase();
  // The socket directory (the URI's host).
  const std::string& Directory() const { return directory_; }

  // Stops the server at once (as a crash would); `Start` starts it again.
  bool Stop();
  bool Start();

  // Runs pg_dump of `database` (a name given by NewDatabase's URI) and
  // returns its text.
  std::string Dump(const std::string& uri) const;

 private:
  PostgresCluster(std::string binaries, std::string directory, std::string account);
  int runAsOwner(const std::vector<std::string>& arguments) const;

  std::string binaries_;
  std::string directory_;
  std::string account_;  // empty: run as ourselves
  int databases_ = 0;
};

// The cluster shared by the tests of one executable, made at first use; null
// (with GTEST_SKIP's reason in `why`) when PostgreSQL is not installed.
PostgresCluster* SharedPostgresCluster(std::string& why);

}  // namespace qor99::test_support
