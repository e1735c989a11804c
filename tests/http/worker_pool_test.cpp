/*
 * Drives a WorkerPool that has a single worker thread, so that the order in which jobs run can be
 * compared exactly. Typically a first job occupies the worker and is held at the gate of a Board,
 * and the test waits until it has started. Jobs submitted after that can only wait, be refused or
 * push another one out. Opening the gate lets the queue drain, and the names the Board has
 * recorded show what ran, what was refused and in which order.
 */
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace qor99::http {
namespace {

using namespace std::chrono_literals;

// Outcomes of jobs, and a gate that holds running jobs until it opens.
class Board {
 public:
  // Builds a job that records `name` when it starts, waits at the gate, and records it again when
  // it gets through. The callbacks hold a pointer to this board, so it must outlive the pool; the
  // tests declare it first, which destroys it last.
  WorkerPool::Job Job(std::string name, std::function<bool()> abandoned = {},
                      std::string client = {}) {
    return WorkerPool::Job{
        .client = std::move(client),
        .run =
            [this, name] {
              std::unique_lock lock(mutex_);
              started_.push_back(name);
              changed_.notify_all();
              // Waiting releases the mutex, so the test and refusals can use the board while a job
              // is held. Once the gate is open it stays open, and later jobs pass straight
              // through.
              changed_.wait(lock, [this] { return open_; });
              ran_.push_back(name);
              changed_.notify_all();
            },
        .abandoned = std::move(abandoned),
        .refuse =
            [this, name](WorkerPool::Refusal refusal) {
              std::lock_guard lock(mutex_);
              // A refusal for a reason other than kBusy is recorded as abandoned.
              refused_.push_back(name +
                                 (refusal == WorkerPool::Refusal::kBusy ? ":busy" : ":abandoned"));
              changed_.notify_all();
            },
    };
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (at most a minute) until `done` holds; returns whether it did.
  bool WaitFor(const std::function<bool()>& done) {
    // `done` runs with the mutex held, so it may read the vectors but must not call a Board method
    // that locks. It is tested before the first wait, so a change that has already happened is not
    // missed.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, done);
  }
  // Public so that conditions passed to WaitFor can read them under the mutex. The tests read them
  // directly only at points where no job or refusal is expected to add to them.
  std::vector<std::string> started_, ran_, refused_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(WorkerPool, RunsJobsAndRefusesThoseBeyondTheWaitingBound) {
  Board board;
  // The bound counts waiting jobs and not the running one: "a" runs, "b" and "c" fill the two
  // places, and "d" is one too many.
  WorkerPool pool({.threads = 1, .max_waiting = 2, .max_wait = 1h});
  pool.Submit(board.Job("a"));
  // Without this wait "a" might still be in the queue and take one of the two places, and "c"
  // would be refused instead of "d".
  ASSERT_TRUE(board.WaitFor([&] { return board.started_.size() == 1; }));
  pool.Submit(board.Job("b"));
  pool.Submit(board.Job("c"));
  pool.Submit(board.Job("d"));  // two already wait
  ASSERT_TRUE(board.WaitFor([&] { return board.refused_.size() == 1; }));
  EXPECT_EQ(board.refused_, std::vector<std::string>{"d:busy"});
  EXPECT_EQ(pool.Waiting(), 2u);
  EXPECT_EQ(pool.Running(), 1u);
  board.Open();
  ASSERT_TRUE(board.WaitFor([&] { return board.ran_.size() == 3; }));
  EXPECT_EQ(board.ran_, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(WorkerPool, AJobThatWaitsTooLongIsRefused) {
  Board board;
  // The wait is long enough for the first job to reach the worker however
  // loaded the machine is; the second, behind it, is refused once it is over.
  WorkerPool pool({.threads = 1, .max_waiting = 8, .max_wait = 3s});
  pool.Submit(board.Job("a"));
  ASSERT_TRUE(board.WaitFor([&] { return board.started_.size() == 1; }));
  pool.Submit(board.Job("late"));
  ASSERT_TRUE(board.WaitFor([&] { return board.refused_.size() == 1; }));
  EXPECT_EQ(board.refused_, std::vector<std::string>{"late:busy"});
  // The time limit applies to waiting: "a" is held beyond it too, yet it is not refused and still
  // finishes.
  board.Open();
  ASSERT_TRUE(board.WaitFor([&] { return board.ran_.size() == 1; }));
}

TEST(WorkerPool, AnAbandonedJobIsDroppedWhenItsTurnComes) {
  Board board;
  WorkerPool pool({.threads = 1, .max_waiting = 8, .max_wait = 1h});
  std::atomic<bool> gone = false;
  pool.Submit(board.Job("a"));
  ASSERT_TRUE(board.WaitFor([&] { return board.started_.size() == 1; }));
  pool.Submit(board.Job("gone", [&] { return gone.load(); }));
  pool.Submit(board.Job("kept", [] { return false; }));
  // Set after the job was queued and before the gate opens, so the pool can notice it only by
  // asking again when the job's turn comes.
  gone = true;
  board.Open();
  // Waits for both vectors, because the refusal and the last run are recorded separately.
  ASSERT_TRUE(board.WaitFor([&] { return board.ran_.size() == 2 && board.refused_.size() == 1; }));
  EXPECT_EQ(board.ran_, (std::vector<std::string>{"a", "kept"}));
  EXPECT_EQ(board.refused_, std::vector<std::string>{"gone:abandoned"});
}

TEST(WorkerPool, StopRefusesWaitingJobsAndLaterOnes) {
  Board board;
  WorkerPool pool({.threads = 1, .max_waiting = 8, .max_wait = 1h});
  pool.Submit(board.Job("a"));
  ASSERT_TRUE(board.WaitFor([&] { return board.started_.size() == 1; }));
  pool.Submit(board.Job("b"));
  // Stop refuses "b" at once, then waits for "a".
  std::thread stopper([&] { pool.Stop(); });
  // The gate must stay shut until this refusal is seen; otherwise the worker could finish "a" and
  // take "b" before Stop refuses it.
  ASSERT_TRUE(board.WaitFor([&] { return board.refused_.size() == 1; }));
  board.Open();
  stopper.join();
  // Nothing waits between this call and the check, so the refusal has to be recorded before Submit
  // returns.
  pool.Submit(board.Job("c"));
  EXPECT_EQ(board.ran_, std::vector<std::string>{"a"});
  EXPECT_EQ(board.refused_, (std::vector<std::string>{"b:busy", "c:busy"}));
}

TEST(WorkerPool, ClientsTakeTurnsAndOneClientHoldsASmallShare) {
  Board board;
  WorkerPool pool({.threads = 1, .max_waiting = 32, .max_wait = 1h, .max_waiting_per_client = 3});
  pool.Submit(board.Job("first", {}, "busy"));
  ASSERT_TRUE(board.WaitFor([&] { return board.started_.size() == 1; }));
  // One client sends ten: three wait, the rest are refused at once.
  for (int i = 1; i <= 10; ++i) pool.Submit(board.Job("busy" + std::to_string(i), {}, "busy"));
  // The running job does not count towards the client's share of three, so three of the ten wait
  // and seven are refused, the first being "busy4".
  ASSERT_TRUE(board.WaitFor([&] { return board.refused_.size() == 7; }));
  EXPECT_EQ(board.refused_.front(), "busy4:busy");
  // Two others arrive later and are served between the busy client's jobs.
  pool.Submit(board.Job("other1", {}, "other"));
  pool.Submit(board.Job("third1", {}, "third"));
  pool.Submit(board.Job("other2", {}, "other"));
  board.Open();
  ASSERT_TRUE(board.WaitFor([&] { return board.ran_.size() == 7; }));
  // The turns go busy, other, third, then busy and other again. By then third has no job left and
  // is passed over, as is other in the last round, so "busy3" follows "other2".
  EXPECT_EQ(board.ran_, (std::vector<std::string>{"first", "busy1", "other1", "third1", "busy2",
                                                  "other2", "busy3"}));
}

TEST(WorkerPool, AFullQueueMakesRoomForAClientWithFewerJobs) {
  Board board;
  WorkerPool pool({.threads = 1, .max_waiting = 4, .max_wait = 1h, .max_waiting_per_client = 3});
  pool.Submit(board.Job("running", {}, "a"));
  ASSERT_TRUE(board.WaitFor([&] { return board.started_.size() == 1; }));
  for (const char* name : {"a1", "a2", "a3"}) pool.Submit(board.Job(name, {}, "a"));
  pool.Submit(board.Job("b1", {}, "b"));  // the queue is full now
  pool.Submit(board.Job("c1", {}, "c"));  // takes the place of a's newest
  pool.Submit(board.Job("b2", {}, "b"));  // b would have as many as a: refused
  pool.Submit(board.Job("d1", {}, "d"));  // takes the place of a's next newest
  ASSERT_TRUE(board.WaitFor([&] { return board.refused_.size() == 3; }));
  // Waiting jobs per client: a has 3 and b has 1 when the queue fills. "c1" displaces "a3",
  // leaving a with 2. "b2" would bring b to 2, no fewer than a, so it is refused. "d1" displaces
  // "a2", after which a, b, c and d hold one each.
  EXPECT_EQ(board.refused_, (std::vector<std::string>{"a3:busy", "b2:busy", "a2:busy"}));
  board.Open();
  ASSERT_TRUE(board.WaitFor([&] { return board.ran_.size() == 5; }));
  EXPECT_EQ(board.ran_, (std::vector<std::string>{"running", "a1", "b1", "c1", "d1"}));
}

TEST(WorkerPool, AQueueFullOfSingleJobClientsStillAdmitsANewClient) {
  Board board;
  constexpr int kClients = 32;
  WorkerPool pool({.threads = 1, .max_waiting = kClients, .max_wait = 1h});
  pool.Submit(board.Job("running", {}, "r"));
  ASSERT_TRUE(board.WaitFor([&] { return board.started_.size() == 1; }));
  std::vector<std::string> expected_ran = {"running"};
  for (int i = 1; i <= kClients; ++i) {
    const std::string client = "c" + std::to_string(i);
    pool.Submit(board.Job(client, {}, client));
    // The last client is left out because the newcomer below will push its job out of the queue.
    if (i < kClients) expected_ran.push_back(client);
  }
  EXPECT_EQ(pool.Waiting(), size_t{kClients});
  // The newcomer takes the place of the client whose turn comes last; a
  // client that has a job waiting already is refused when all hold one.
  pool.Submit(board.Job("new", {}, "new"));
  pool.Submit(board.Job("c1-second", {}, "c1"));
  ASSERT_TRUE(board.WaitFor([&] { return board.refused_.size() == 2; }));
  EXPECT_EQ(board.refused_, (std::vector<std::string>{"c32:busy", "c1-second:busy"}));
  EXPECT_EQ(pool.Waiting(), size_t{kClients});
  board.Open();
  // The newcomer joins at the end of the turns, so it runs after "c31".
  expected_ran.push_back("new");
  ASSERT_TRUE(board.WaitFor([&] { return board.ran_.size() == expected_ran.size(); }));
  EXPECT_EQ(board.ran_, expected_ran);
  // The client that gave its place up left the turns with it.
  pool.Submit(board.Job("c32-again", {}, "c32"));
  // The 33 jobs before were "running", 31 of the clients and "new"; this one is the 34th, and the
  // open gate lets it through at once.
  ASSERT_TRUE(board.WaitFor([&] { return board.ran_.size() == expected_ran.size() + 1; }));
  EXPECT_EQ(board.ran_.back(), "c32-again");
  EXPECT_EQ(pool.Waiting(), 0u);
}

TEST(WorkerPool, ClientsWithManyJobsAreServedRoundRobin) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> submitted;  // (job, client) in order
    std::vector<std::string> ran;                                // after "running"
  };
  // Clients take turns in the order of their first waiting job, one job per turn, which is why b
  // leads in the third case. When only one client is left, its jobs run back to back, as "a2" and
  // "a3" do in the second.
  const std::vector<Case> cases = {
      {{{"a1", "a"}, {"a2", "a"}, {"b1", "b"}, {"b2", "b"}, {"c1", "c"}},
       {"a1", "b1", "c1", "a2", "b2"}},
      {{{"a1", "a"}, {"a2", "a"}, {"a3", "a"}, {"b1", "b"}}, {"a1", "b1", "a2", "a3"}},
      {{{"b1", "b"}, {"a1", "a"}, {"b2", "b"}, {"a2", "a"}, {"b3", "b"}},
       {"b1", "a1", "b2", "a2", "b3"}},
  };
  for (const Case& test : cases) {
    Board board;
    WorkerPool pool({.threads = 1, .max_waiting = 16, .max_wait = 1h});
    // Belongs to a client of its own, so it does not affect the turns of a, b and c.
    pool.Submit(board.Job("running", {}, "r"));
    ASSERT_TRUE(board.WaitFor([&] { return board.started_.size() == 1; }));
    for (const auto& [job, client] : test.submitted) pool.Submit(board.Job(job, {}, client));
    board.Open();
    ASSERT_TRUE(board.WaitFor([&] { return board.ran_.size() == test.ran.size() + 1; }));
    std::vector<std::string> expected = {"running"};
    expected.insert(expected.end(), test.ran.begin(), test.ran.end());
    EXPECT_EQ(board.ran_, expected);
    EXPECT_TRUE(board.refused_.empty());
  }
}

TEST(WorkerPool, JobsKnowTheyRunOnAWorker) {
  WorkerPool pool({.threads = 1, .max_waiting = 4, .max_wait = 1h});
  std::mutex mutex;
  std::condition_variable done;
  // Empty until the job has run, which keeps "not run yet" apart from an answer of false.
  std::optional<bool> inside;
  pool.Submit(WorkerPool::Job{.client = {},
                              .run =
                                  [&] {
                                    std::lock_guard lock(mutex);
                                    inside = WorkerPool::OnWorkerThread();
                                    done.notify_all();
                                  },
                              .abandoned = {},
                              .refuse = [](WorkerPool::Refusal) {}});
  std::unique_lock lock(mutex);
  // The job may have finished before the lock was taken; the condition is tested first, so that
  // notification is not needed.
  ASSERT_TRUE(done.wait_for(lock, 60s, [&] { return inside.has_value(); }));
  EXPECT_TRUE(*inside);
  EXPECT_FALSE(WorkerPool::OnWorkerThread());
}

TEST(WorkerPool, AJobStillRunningAtItsDeadlineIsToldOnce) {
  Board board;
  // Long enough for the job to reach the worker however loaded the machine is.
  WorkerPool pool({.threads = 1, .max_waiting = 8, .max_wait = 3s});
  std::atomic<int> overdue = 0;
  WorkerPool::Job job = board.Job("slow");
  // The only worker is held at the gate when this is called, so the call comes from another thread
  // and the counter has to be atomic.
  job.overdue = [&] { ++overdue; };
  pool.Submit(std::move(job));
  ASSERT_TRUE(board.WaitFor([&] { return board.started_.size() == 1; }));
  // The counter does not signal the board's condition variable, so it is polled instead of using
  // WaitFor.
  ASSERT_TRUE(test_support::Eventually([&] { return overdue.load() == 1; }));
  board.Open();
  ASSERT_TRUE(board.WaitFor([&] { return board.ran_.size() == 1; }));
  // Checked again after the job has ended, to show that finishing late does not report it a second
  // time.
  EXPECT_EQ(overdue.load(), 1);
  // A job that has started is only told that it is overdue; it is not refused and runs to its end.
  EXPECT_TRUE(board.refused_.empty());
}

}  // namespace
}  // namespace qor99::http
