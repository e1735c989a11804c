/*
 * Shares a bounded set of PostgreSQL connections between threads and runs prepared statements on
 * them. Run and Transaction both take a Link from acquire(), work on it through runOn() without
 * holding the mutex, and hand it back to release(), which keeps it for reuse or closes it. runOn()
 * marks a Link broken when its connection is lost, and that mark decides between a retry, an
 * "unreachable" error and a plain statement error. open_ counts idle, leased and still connecting
 * links together, so it has to change in step with them under the mutex.
 */
#include "database/pool.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "common/format.h"
#include "database/uri.h"

namespace qor99::database {
namespace {

constexpr const char* kUnreachable = "database unreachable";
constexpr const char* kBusy = "database busy";

// Whether a failed statement's connection is lost: libpq has given up on
// it, or the server said it is going away (connection exceptions, class 08;
// administrator or crash shutdown, 57P01-57P03).
bool lost(PGconn* conn, const PGresult* result) {
  if (PQstatus(conn) != CONNECTION_OK || result == nullptr) return true;
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (state == nullptr) return PQresultStatus(result) == PGRES_FATAL_ERROR;
  const std::string_view code(state);
  return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
}

// Notices (from CREATE ... IF NOT EXISTS, say) are not for the console.
void ignoreNotice(void* /*unused*/, const char* /*message*/) {}

// libpq's message without its trailing line end.
std::string trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// --- Param and Rows -------------------------------------------------------------

Param Param::Integer(int64_t value) {
  Param param;
  // The digits are stored in the Param itself, so no caller's buffer has to outlive it.
  param.owned_ = std::to_string(value);
  param.kind_ = Kind::kText;
  return param;
}

Rows::Rows(pg_result* result) : result_(result) {}
Rows::~Rows() {
  if (result_ != nullptr) PQclear(result_);
}
Rows::Rows(Rows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

size_t Rows::Size() const { return result_ ? static_cast<size_t>(PQntuples(result_)) : 0; }

size_t Rows::Affected() const {
  if (result_ == nullptr) return 0;
  const char* text = PQcmdTuples(result_);
  size_t count = 0;
  // PQcmdTuples gives an empty string for commands without a row count; the parse then fails and
  // count stays 0.
  std::from_chars(text, text + std::char_traits<char>::length(text), count);
  return count;
}

bool Rows::IsNull(size_t row, size_t column) const {
  // A row or column out of range counts as null, so the getters built on Text() give an empty or
  // zero value there instead of passing a bad index to libpq.
  return result_ == nullptr || row >= Size() || static_cast<int>(column) >= PQnfields(result_) ||
         PQgetisnull(result_, static_cast<int>(row), static_cast<int>(column)) != 0;
}

std::string_view Rows::Text(size_t row, size_t column) const {
  if (IsNull(row, column)) return {};
  const int r = static_cast<int>(row);
  const int c = static_cast<int>(column);
  return {PQgetvalue(result_, r, c), static_cast<size_t>(PQgetlength(result_, r, c))};
}

int64_t Rows::Integer(size_t row, size_t column) const {
  const std::string_view text = Text(row, column);
  int64_t value = 0;
  // A null or a text that does not start with a number leaves 0, and digits are read up to the
  // first other character: "12.5" gives 12.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

bool Rows::Boolean(size_t row, size_t column) const { return Text(row, column) == "t"; }

Bytes Rows::Binary(size_t row, size_t column) const {
  std::string_view text = Text(row, column);
  // Expects the server's hex form of bytea. "\x4f" loses its prefix and becomes one byte, 4 * 16 +
  // 15 = 79; an odd length or a character that is not a hex digit gives an empty result.
  if (!text.starts_with("\\x") || text.size() % 2 != 0) return {};
  text.remove_prefix(2);
  Bytes bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return {};
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return bytes;
}

// --- Connections ----------------------------------------------------------------

struct Pool::Link {
  explicit Link(PGconn* native) : conn(native) {}
  ~Link() { PQfinish(conn); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  PGconn* conn;
  // Names of the statements prepared on this connection. The server keeps prepared statements per
  // session, so a new Link starts with none.
  std::set<std::string, std::less<>> prepared;
  bool reused = false;  // it waited idle in the pool before this call
  bool broken = false;  // lost: dropped when released
};

// The Connection that a transaction's work sees. It borrows the pool and the link, so it must not
// be kept after the work returns; its statements all go to the one link that ran BEGIN.
class Pool::Leased final : public Connection {
 public:
  Leased(Pool& pool, Link& link) : pool_(pool), link_(link) {}
  Result<Rows> Run(const Statement& statement, std::span<const Param> params) override {
    return pool_.runOn(link_, statement, params);
  }

 private:
  Pool& pool_;
  Link& link_;
};

Pool::Pool(Options options)
    : options_(std::move(options)),
      shown_uri_(RedactedURI(options_.uri)),
      uri_(options_.uri.begin(), options_.uri.end()) {
  // Only the wiping copy keeps the password.
  SecureWipe(options_.uri.data(), options_.uri.size());
  options_.uri.clear();
  // With a limit of 0, acquire() could never open a connection and each call would end in a
  // timeout.
  options_.max_connections = std::max<size_t>(options_.max_connections, 1);
}

Pool::~Pool() {
  std::lock_guard lock(mutex_);
  idle_.clear();
}

Result<std::unique_ptr<Pool>> Pool::Open(Options options) {
  if (Result<> checked = CheckURI(options.uri); !checked) return std::unexpected(checked.error());
  std::unique_ptr<Pool> pool(new Pool(std::move(options)));
  Result<std::unique_ptr<Link>> first = pool->connect();
  if (!first) return Wrap("cannot connect to the database", first.error());
  {
    std::lock_guard lock(pool->mutex_);
    // This first connection bypasses acquire(), so it is counted here, before release(), which
    // lowers open_ again if it drops the link.
    ++pool->open_;
  }
  pool->release(std::move(*first), false);
  return pool;
}

std::string Pool::scrub(std::string_view text) const {
  return ScrubPassword(text, std::string_view(uri_));
}

Result<std::unique_ptr<Pool::Link>> Pool::connect() {
  const std::string timeout = std::to_string(options_.connect_timeout_seconds);
  // Defaults first: the URI's own values, expanded from "dbname", win.
  const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "qor99", uri_.c_str(), nullptr};
  auto link = std::make_unique<Link>(PQconnectdbParams(keywords, values, 1));
  if (link->conn == nullptr) return Fail("out of memory");
  if (PQstatus(link->conn) != CONNECTION_OK)
    return Fail(scrub(trimmed(PQerrorMessage(link->conn))));
  PQsetNoticeProcessor(link->conn, ignoreNotice, nullptr);
  const std::string setup =
      Sprintf("SET statement_timeout = %d; SET TIME ZONE 'UTC'", options_.statement_timeout_ms);
  // PQexec sends both settings in one string and returns the result of the last one run, so a
  // failure of either shows in the status below.
  Rows rows(PQexec(link->conn, setup.c_str()));
  if (PQresultStatus(rows.result_) != PGRES_COMMAND_OK)
    return Fail(scrub(trimmed(PQerrorMessage(link->conn))));
  return link;
}

size_t Pool::OpenConnections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// Takes an idle link, else opens one if the limit allows, else waits for either chance until the
// deadline. The deadline is fixed once, so repeated wake-ups do not extend the wait; time spent
// inside connect() is bounded separately.
Result<std::unique_ptr<Pool::Link>> Pool::acquire() {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  for (;;) {
    if (!idle_.empty()) {
      // The link returned last goes out first, which leaves the others idle when the load is low.
      std::unique_ptr<Link> link = std::move(idle_.back());
      idle_.pop_back();
      link->reused = true;
      return link;
    }
    if (open_ < options_.max_connections) {
      // After a failed attempt, callers fail at once until retry_at_ instead of each sitting
      // through a connect timeout.
      if (backoff_.count() > 0 && std::chrono::steady_clock::now() < retry_at_) {
        ++failures_;
        return Fail(kUnreachable);
      }
      // The place is reserved before the lock is dropped, so that threads connecting at the same
      // time cannot exceed max_connections. A failure gives it back below.
      ++open_;
      lock.unlock();
      Result<std::unique_ptr<Link>> link = connect();
      lock.lock();
      if (link) {
        backoff_ = std::chrono::milliseconds(0);
        reachable_ = true;
        return link;
      }
      --open_;
      // The pause starts at backoff_min and doubles up to backoff_max: with 100 and 1000 ms it
      // runs 100, 200, 400, 800, 1000.
      backoff_ = backoff_.count() == 0 ? options_.backoff_min
                                       : std::min(backoff_ * 2, options_.backoff_max);
      retry_at_ = std::chrono::steady_clock::now() + backoff_;
      reachable_ = false;
      ++failures_;
      // Wakes all waiters, not one: a place is free again, and during the pause they can fail fast
      // rather than wait for their deadline.
      freed_.notify_all();
      return Wrap(kUnreachable, link.error());
    }
    // A timeout alone is not enough to give up: a link or a free place may have appeared just as
    // the time ran out, and then the loop goes round again to take it.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.max_connections) {
      return Fail(kBusy);
    }
  }
}

void Pool::release(std::unique_ptr<Link> link, bool broken) {
  std::lock_guard lock(mutex_);
  // A link still inside a transaction, for example after a failed ROLLBACK, is closed too, or the
  // next caller's statements would run in that transaction.
  if (broken || link->broken || PQstatus(link->conn) != CONNECTION_OK ||
      PQtransactionStatus(link->conn) != PQTRANS_IDLE) {
    link.reset();
    --open_;
  } else {
    link->reused = false;
    idle_.push_back(std::move(link));
  }
  freed_.notify_one();
}

Result<Rows> Pool::runOn(Link& link, const Statement& statement, std::span<const Param> params) {
  if (!link.prepared.contains(statement.name)) {
    // Passing no parameter types lets the server infer them from the SQL. The name is recorded
    // only after success, so a failed prepare is tried again at the next use.
    Rows prepared(PQprepare(link.conn, statement.name, statement.sql, 0, nullptr));
    if (PQresultStatus(prepared.result_) != PGRES_COMMAND_OK) {
      link.broken = lost(link.conn, prepared.result_);
      return Fail(scrub(trimmed(PQerrorMessage(link.conn))));
    }
    link.prepared.emplace(statement.name);
  }
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string_view value = params[i].Value();
    // A text value goes with its length too: libpq reads text up to a NUL,
    // so a view that is not NUL-terminated is copied below.
    values[i] = params[i].IsNull() ? nullptr : value.data();
    // libpq uses the length for binary values only; text values are read up to their NUL.
    lengths[i] = static_cast<int>(value.size());
    formats[i] = params[i].IsBinary() ? 1 : 0;
  }
  // Text parameters must end with a NUL: keep terminated copies.
  std::vector<std::string> copies;
  // The reserve is required, not just faster: short strings keep their characters inside the
  // string object, so if the vector grew and moved them, pointers already stored in `values` would
  // dangle.
  copies.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    if (!params[i].IsNull() && !params[i].IsBinary()) {
      copies.emplace_back(params[i].Value());
      values[i] = copies.back().c_str();
    }
  }
  // The final 0 asks for results in text format, which is what Rows parses ("t" for true, "\x"
  // before bytea).
  Rows rows(PQexecPrepared(link.conn, statement.name, static_cast<int>(params.size()),
                           values.data(), lengths.data(), formats.data(), 0));
  // The copies may hold secrets' sealed forms only, but wipe them anyway.
  for (std::string& copy : copies) SecureWipe(copy.data(), copy.size());
  const ExecStatusType status = PQresultStatus(rows.result_);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    link.broken = lost(link.conn, rows.result_);
    return Fail(scrub(trimmed(PQerrorMessage(link.conn))));
  }
  return rows;
}

// Runs one statement on any link. An error on a working connection, such as a constraint
// violation, is returned as it is; only a lost connection leads to a retry or to "unreachable".
Result<Rows> Pool::Run(const Statement& statement, std::span<const Param> params) {
  for (int attempt = 0;; ++attempt) {
    Result<std::unique_ptr<Link>> link = acquire();
    if (!link) return std::unexpected(link.error());
    // Both flags are read while the link is still held, because release() resets `reused` or
    // destroys the link.
    const bool reused = (*link)->reused;
    Result<Rows> rows = runOn(**link, statement, params);
    const bool broken = (*link)->broken;
    release(std::move(*link), broken);
    if (rows || !broken) return rows;
    // A connection that broke while idle (the database restarted): once more.
    if (!reused || attempt > 0) {
      reachable_ = false;
      ++failures_;
      return Wrap(kUnreachable, rows.error());
    }
  }
}

bool Pool::Ping() {
  static constexpr Statement kPing{"qor99_ping", "SELECT 1"};
  return Run(kPing, {}).has_value();
}

// Runs BEGIN, the work and COMMIT on a single link. Only a failed BEGIN is retried, so `work` is
// called at most once and may have effects outside the database.
Result<> Pool::Transaction(const std::function<Result<>(Connection&)>& work) {
  static constexpr Statement kBegin{"qor99_begin", "BEGIN"};
  static constexpr Statement kCommit{"qor99_commit", "COMMIT"};
  static constexpr Statement kRollback{"qor99_rollback", "ROLLBACK"};
  for (int attempt = 0;; ++attempt) {
    Result<std::unique_ptr<Link>> link = acquire();
    if (!link) return std::unexpected(link.error());
    const bool reused = (*link)->reused;
    Result<Rows> begun = runOn(**link, kBegin, {});
    if (!begun) {
      const bool broken = (*link)->broken;
      release(std::move(*link), broken);
      if (broken && reused && attempt == 0) continue;  // nothing ran yet: try again
      if (broken) {
        reachable_ = false;
        ++failures_;
      }
      return Wrap(broken ? kUnreachable : "database error", begun.error());
    }
    Leased leased(*this, **link);
    Result<> done = work(leased);
    if (done) {
      Result<Rows> committed = runOn(**link, kCommit, {});
      // A failed COMMIT is handled like failed work: it becomes the returned error and, if the
      // connection still stands, is followed by ROLLBACK.
      if (!committed) done = std::unexpected(committed.error());
    }
    // A failed rollback leaves the connection out of its idle state, and
    // `release` drops it: nothing of the transaction stays either way.
    if (!done && !(*link)->broken) (void)runOn(**link, kRollback, {});
    const bool broken = (*link)->broken;
    if (broken) {
      reachable_ = false;
      ++failures_;
    }
    release(std::move(*link), broken);
    return done;
  }
}

}  // namespace qor99::database
