// A bounded pool of connections to the shared PostgreSQL database (libpq).
//
// Every statement is a named, prepared statement (`Statement`, a fixed SQL
// text with $1, $2 ... placeholders) and every value travels as a parameter:
// nothing from outside is ever spliced into SQL. Each connection prepares a
// statement the first time it runs it.
//
// Calls block the calling thread until the database answers (each statement
// has a time limit), so the service makes them from its worker pool, never
// from an I/O thread.
//
// Faults. A connection that breaks is dropped; a statement that failed on a
// broken connection that had been idle in the pool (the database restarted
// meanwhile) is run once more on a fresh one. When connecting fails, the pool
// waits before trying again, longer each time (`Options::backoff_min`
// doubling up to `backoff_max`); until then every call fails at once with
// "database unreachable" and `Reachable` is false, which is what the health
// probe and the 503 answers read. The first call after the wait tries again.
//
// The URI may carry a password: the pool never prints it, and takes it out of
// every error text it returns.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "common/secure.h"

struct pg_conn;
struct pg_result;

namespace qor99::database {

// A prepared statement: a name unique in the program and its SQL.
struct Statement {
  const char* name;
  const char* sql;
};

// One parameter: text, bytes (sent in binary) or NULL.
class Param {
 public:
  Param() = default;  // NULL
  Param(std::string_view text) : value_(text), kind_(Kind::kText) {}
  Param(const std::string& text) : value_(text), kind_(Kind::kText) {}
  Param(const char* text) : value_(text), kind_(Kind::kText) {}
  static Param Binary(ByteView bytes) {
    Param param;
    param.value_ = AsText(bytes);
    param.kind_ = Kind::kBinary;
    return param;
  }
  static Param Integer(int64_t value);
  static Param Boolean(bool value) { return Param(value ? "t" : "f"); }
  static Param Null() { return Param(); }
  template <class T>
  static Param Optional(const std::optional<T>& value) {
    return value ? Param(*value) : Param();
  }

  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBinary() const { return kind_ == Kind::kBinary; }
  std::string_view Value() const { return owned_.empty() ? value_ : std::string_view(owned_); }

 private:
  enum class Kind { kNull, kText, kBinary };
  std::string_view value_;
  std::string owned_;  // an integer's digits
  Kind kind_ = Kind::kNull;
};

// The rows a statement returned, in text form. Move-only.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* result);
  ~Rows();
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  size_t Size() const;
  // Rows a DELETE, UPDATE or INSERT touched.
  size_t Affected() const;
  bool IsNull(size_t row, size_t column) const;
  std::string_view Text(size_t row, size_t column) const;
  int64_t Integer(size_t row, size_t column) const;  // 0 for NULL or no number
  bool Boolean(size_t row, size_t column) const;     // "t"
  // A bytea column (hex text form) decoded; empty for NULL or malformed text.
  Bytes Binary(size_t row, size_t column) const;

 private:
  friend class Pool;
  pg_result* result_ = nullptr;
};

// One leased connection: statements run on it in order. Transactions run on
// one lease (`Pool::Transaction`).
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Result<Rows> Run(const Statement& statement, std::span<const Param> params) = 0;
};

class Pool {
 public:
  struct Options {
    std::string uri;             // postgresql://...
    size_t max_connections = 8;  // at least 1
    // How long a call waits for a free connection before it fails with
    // "database busy".
    std::chrono::milliseconds acquire_timeout{5000};
    std::chrono::milliseconds backoff_min{100};
    std::chrono::milliseconds backoff_max{5000};
    int connect_timeout_seconds = 5;
    int statement_timeout_ms = 5000;
  };

  // Connects once to check the database can be reached (the error otherwise,
  // with the password taken out: "cannot connect to the database: <cause>").
  static Result<std::unique_ptr<Pool>> Open(Options options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs one statement on a leased connection.
  Result<Rows> Run(const Statement& statement, std::span<const Param> params);
  Result<Rows> Run(const Statement& statement, std::initializer_list<Param> params) {
    return Run(statement, std::span<const Param>(params.begin(), params.size()));
  }
  // Runs `work` inside BEGIN ... COMMIT on one connection; an error from
  // `work` or from the database rolls back and is returned.
  Result<> Transaction(const std::function<Result<>(Connection&)>& work);

  // Asks the database whether it answers (a trivial statement): true when it
  // does. Fails at once while the pool waits before connecting again.
  bool Ping();

  // False from a failed connection attempt (or a connection that broke) until
  // a call connects again.
  bool Reachable() const { return reachable_.load(); }
  // How many calls have failed because the database could not be reached;
  // a caller compares it before and after its calls to learn whether any of
  // them (or another thread's) met an unreachable database.
  uint64_t Failures() const { return failures_.load(); }
  // The URI as it may be shown (password replaced by "***").
  const std::string& ShownURI() const { return shown_uri_; }
  // Connections open now (leased or idle).
  size_t OpenConnections() const;

 private:
  class Leased;
  struct Link;
  explicit Pool(Options options);

  // A connection for one call: an idle one, a new one, or one freed within
  // the acquire timeout.
  Result<std::unique_ptr<Link>> acquire();
  void release(std::unique_ptr<Link> link, bool broken);
  Result<std::unique_ptr<Link>> connect();
  std::string scrub(std::string_view text) const;
  Result<Rows> runOn(Link& link, const Statement& statement, std::span<const Param> params);

  Options options_;
  std::string shown_uri_;
  SecureString uri_;
  std::atomic<bool> reachable_{true};
  std::atomic<uint64_t> failures_{0};

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Link>> idle_;
  size_t open_ = 0;
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point retry_at_{};
};

}  // namespace qor99::database
