// The listener's count of open connections, with the idle ones in the order
// they became idle.
//
// `Admit` applies the caps of `ConnectionLimits` to a new connection. Beyond
// the cap per client address it is refused. At the total cap it is admitted
// by closing the longest-idle connection: one waiting for the first byte of
// its next request (or of its first), which holds nothing worth more than a
// new client. A connection reading a request, waiting for a deferred reply,
// writing or closing is never picked; only when no connection is idle is the
// new one refused.
//
// An admitted connection holds a `Slot`, says through it when it starts and
// stops waiting idle, and gives its place back by destroying it. When it is
// picked, the counts call its `Evictable::Evict` (outside their lock), which
// must close it on its own thread if `Slot::TakeEviction` still agrees there:
// a connection that received bytes between being picked and the eviction
// running stays open, and the eviction passes to the next-longest idle
// connection. The new connection is admitted at once, without waiting for
// the victim to close, so the count exceeds the cap by the evictions in
// flight. While a victim that escaped finds no idle successor, the count
// stays that much above the cap; the next admission first picks idle
// connections to bring it back, and is refused if there are too few.
//
// Under pressure (more than 3/4 of the total cap open), a connection that
// starts waiting for its next request waits at most
// `idle_timeout_under_pressure` instead of `idle_timeout`.
//
// When the open connections fall to half their peak (a peak of at least
// `kDrainedPeak`), `drained` is called, so that the listener can give memory
// back to the system; the peak then starts again from there.
//
// Thread safety: every member may be called from any thread. `drained` and
// `Evict` are called without the lock held, on the thread that made the call.
#pragma once

#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/limits.h"

namespace qor99::http {

// A connection that the counts can ask, from any thread, to close.
class Evictable {
 public:
  // Closes the connection on its own thread if its slot's `TakeEviction`
  // agrees there. Must not block.
  virtual void Evict() = 0;

 protected:
  ~Evictable() = default;
};

class ConnectionCounts {
 public:
  // The smallest peak of open connections whose halving calls `drained`.
  static constexpr size_t kDrainedPeak = 128;

  // `drained` may be empty.
  explicit ConnectionCounts(const ConnectionLimits& limits, std::function<void()> drained = {});
  ConnectionCounts(const ConnectionCounts&) = delete;
  ConnectionCounts& operator=(const ConnectionCounts&) = delete;

  // One admitted connection's place; destroying it gives the place back.
  class Slot : public boost::intrusive::list_base_hook<> {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The connection to ask when this one is picked; before it first waits.
    void Attach(std::weak_ptr<Evictable> connection);
    // The connection waits for the first byte of a request and holds nothing:
    // it may be picked from now on. Returns how long it may wait for the
    // next request of a keep-alive connection (shorter under pressure).
    std::chrono::milliseconds Idle();
    // The connection has bytes to read: it is no longer idle.
    void Busy();
    // On the connection's thread, when asked to close: true when it was
    // picked and has not become busy since; it must close then.
    bool TakeEviction();

   private:
    friend class ConnectionCounts;
    enum class State { kBusy, kIdle, kPicked, kEvicted };
    Slot(ConnectionCounts& counts, std::string address)
        : counts_(counts), address_(std::move(address)) {}

    ConnectionCounts& counts_;
    const std::string address_;
    std::weak_ptr<Evictable> connection_;
    State state_ = State::kBusy;  // guarded by the counts' mutex, like the hook
  };

  // A place for a connection from `address`, or null when it must be
  // closed at once (over the cap for its address, or at the total cap with
  // no idle connection to close).
  // `trusted`: a trusted proxy, whose connections count only in the total.
  std::unique_ptr<Slot> Admit(const std::string& address, bool trusted = false);

  // Connections admitted and not yet gone (evicted ones included until they
  // are closed).
  size_t Open() const;
  // Of them, those waiting idle (not picked for eviction).
  size_t Idle() const;

 private:
  using IdleList = boost::intrusive::list<Slot>;

  // Picks the longest-idle connection for eviction, if there is one. The
  // connection to ask comes back in `victim` (null when the picked one is
  // already being destroyed); the caller asks it after unlocking.
  bool pickLocked(std::shared_ptr<Evictable>& victim);
  void leave(Slot& slot);

  const ConnectionLimits limits_;
  const std::function<void()> drained_;
  mutable std::mutex mutex_;
  size_t open_ = 0;
  size_t evicting_ = 0;  // picked, not yet closed
  size_t peak_ = 0;      // since `drained_` was last called
  std::map<std::string, size_t> per_address_;
  IdleList idle_;  // longest idle first
};

}  // namespace qor99::http
