// Notifications of the shared database (LISTEN / NOTIFY) on a connection of
// their own, outside the pool.
//
// A `Listener` keeps one libpq connection that has run LISTEN on one channel
// and a thread of its own that waits on the connection's socket (poll(2),
// never an I/O thread) and hands each notification's payload to `on_notify`.
// When the connection breaks it connects again, waiting longer each time (up
// to five seconds), and then calls `on_reconnect`: notifications sent while
// it was away are lost, so the owner looks again at what it waits for.
//
// The channel is a fixed name given by the program (never a value from
// outside); payloads are sent with `pg_notify` and a parameter, and carry a
// row's key, never a secret. The URI may hold a password: it is never shown.
//
// Both callbacks run on the listener's thread, one at a time; they may use
// the pool. Destroying the listener stops and joins its thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/secure.h"

struct pg_conn;

namespace qor99::database {

class Listener {
 public:
  using OnNotify = std::function<void(std::string_view payload)>;
  using OnReconnect = std::function<void()>;
  using Console = std::function<void(std::string_view)>;

  // Connects and listens on `channel` (a fixed identifier of lower-case
  // letters, digits and '_'), or fails as the pool's `Open` does.
  static Result<std::unique_ptr<Listener>> Open(std::string_view uri, std::string channel,
                                                OnNotify on_notify, OnReconnect on_reconnect,
                                                Console console = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  Listener(std::string_view uri, std::string channel, OnNotify on_notify, OnReconnect on_reconnect,
           Console console);
  // A connection that listens, or the reason (password taken out).
  Result<pg_conn*> connect();
  void run();

  SecureString uri_;
  std::string channel_;
  OnNotify on_notify_;
  OnReconnect on_reconnect_;
  Console console_;
  pg_conn* conn_ = nullptr;
  int wake_fd_ = -1;  // an eventfd: written to stop the thread
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qor99::database
