/*
 * Runs a background thread that passes PostgreSQL notifications from a dedicated connection to
 * callbacks. Open makes the eventfd and the first connection before it starts the thread, so a bad
 * address is reported to the caller instead of being retried. From then on run() owns conn_: it
 * polls the socket together with the eventfd, drains what arrived, and replaces a lost connection
 * after a growing pause. The destructor sets stopping_, writes to the eventfd and joins the thread
 * before it frees what the thread was using.
 */
#include "database/listener.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "database/uri.h"

namespace qor99::database {
namespace {

constexpr std::chrono::milliseconds kBackoffMin{100};
constexpr std::chrono::milliseconds kBackoffMax{5000};

void ignoreNotice(void* /*unused*/, const char* /*message*/) {}

std::string trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

Listener::Listener(std::string_view uri, std::string channel, OnNotify on_notify,
                   OnReconnect on_reconnect, Console console)
    : uri_(uri),
      channel_(std::move(channel)),
      on_notify_(std::move(on_notify)),
      on_reconnect_(std::move(on_reconnect)),
      console_(std::move(console)) {}

Result<std::unique_ptr<Listener>> Listener::Open(std::string_view uri, std::string channel,
                                                 OnNotify on_notify, OnReconnect on_reconnect,
                                                 Console console) {
  // LISTEN takes an identifier, not a parameter, so connect() pastes the name into the SQL; this
  // check keeps quotes, spaces and semicolons out of it. An empty name fails too.
  const bool fixed = !channel.empty() && std::all_of(channel.begin(), channel.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!fixed) return Fail("notification channel must be a fixed name");
  std::unique_ptr<Listener> listener(new Listener(uri, std::move(channel), std::move(on_notify),
                                                  std::move(on_reconnect), std::move(console)));
  listener->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listener->wake_fd_ < 0) return Fail("cannot make an eventfd");
  Result<pg_conn*> conn = listener->connect();
  if (!conn) return Wrap("cannot connect to the database", conn.error());
  listener->conn_ = *conn;
  // Started last, because run() reads conn_ and wake_fd_ without a lock. The raw pointer stays
  // valid since the object lives on the heap and its destructor joins the thread.
  listener->thread_ = std::thread([raw = listener.get()] { raw->run(); });
  return listener;
}

Listener::~Listener() {
  // The flag must be set before the write, so that the thread finds it set when poll wakes. A
  // Listener that failed inside Open also comes through here, perhaps without a descriptor, thread
  // or connection, hence the checks.
  stopping_.store(true);
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }
  // Waits for a callback or a connection attempt in progress, as the eventfd interrupts only the
  // polls.
  if (thread_.joinable()) thread_.join();
  if (conn_ != nullptr) PQfinish(conn_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<pg_conn*> Listener::connect() {
  const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
  // With expansion on (the final 1), settings in the URI override the two given before "dbname".
  const char* values[] = {"5", "qor99-listener", uri_.c_str(), nullptr};
  pg_conn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) return Fail("out of memory");
  auto fail = [&](const char* message) -> Result<pg_conn*> {
    // The message belongs to the connection, so it is copied and scrubbed before PQfinish frees
    // it.
    std::string text = ScrubPassword(trimmed(message), std::string_view(uri_));
    PQfinish(conn);
    return Fail(text);
  };
  if (PQstatus(conn) != CONNECTION_OK) return fail(PQerrorMessage(conn));
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  // The channel is a fixed name checked at `Open`, not a value.
  const std::string listen = "LISTEN " + channel_;
  PGresult* result = PQexec(conn, listen.c_str());
  const bool listening = PQresultStatus(result) == PGRES_COMMAND_OK;
  PQclear(result);
  if (!listening) return fail(PQerrorMessage(conn));
  if (PQsetnonblocking(conn, 1) != 0) return fail(PQerrorMessage(conn));
  return conn;
}

void Listener::run() {
  std::chrono::milliseconds backoff{0};
  while (!stopping_.load()) {
    if (conn_ == nullptr) {
      // Wait before connecting again, waking early to stop.
      backoff = std::clamp(backoff * 2, kBackoffMin, kBackoffMax);
      pollfd wake{wake_fd_, POLLIN, 0};
      ::poll(&wake, 1, static_cast<int>(backoff.count()));
      if (stopping_.load()) return;
      Result<pg_conn*> conn = connect();
      if (!conn) {
        if (console_) console_("Database notifications: " + conn.error().Message());
        continue;
      }
      conn_ = *conn;
      backoff = std::chrono::milliseconds{0};
      if (console_) console_("Database notifications: connected again");
      if (on_reconnect_) on_reconnect_();
      continue;
    }
    pollfd fds[2] = {{PQsocket(conn_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (stopping_.load()) return;
    if (ready < 0) continue;  // interrupted
    // Error and hang-up events count as well as input: they go on to PQconsumeInput, which then
    // reports the loss.
    if (fds[0].revents == 0) continue;
    if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) {
      if (console_) console_("Database notifications: the connection was lost");
      PQfinish(conn_);
      conn_ = nullptr;
      continue;
    }
    // One read may bring several notifications, and poll would not report those already buffered
    // by libpq, so the queue is emptied here.
    while (PGnotify* notice = PQnotifies(conn_)) {
      const std::string payload = notice->extra != nullptr ? notice->extra : "";
      PQfreemem(notice);
      if (on_notify_) on_notify_(payload);
    }
  }
}

}  // namespace qor99::database
