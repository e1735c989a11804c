/*
 * Queues jobs per client and runs them on worker threads, while one more thread watches the
 * deadlines. A job goes from Submit into its client's queue, then through takeFirst either to a
 * worker or, once it has waited too long, to a refusal. One mutex guards the queues, the turns,
 * the count and the running jobs; a client stands in the turns exactly once while it has a
 * non-empty queue. Jobs' callbacks run with the mutex released.
 */
#include "http/worker_pool.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace qor99::http {
namespace {

// One flag per thread, so OnWorkerThread needs no lock; it stays false on the watchdog thread,
// even during the callbacks made there.
thread_local bool t_running_job = false;

}  // namespace

WorkerPool::WorkerPool() : WorkerPool(Limits{}) {}

WorkerPool::WorkerPool(Limits limits) : limits_(limits) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::SetLimits(Limits limits) {
  std::lock_guard lock(mutex_);
  if (!started_) limits_ = limits;
}

bool WorkerPool::OnWorkerThread() { return t_running_job; }

void WorkerPool::startThreads() {
  started_ = true;
  size_t count = limits_.threads;
  // The core count may be reported as 0, hence at least one worker.
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  threads_.emplace_back([this] { watch(); });
}

void WorkerPool::Submit(Job job) {
  // Declared outside the locked block because its callback may call Submit, which would deadlock
  // if the mutex were still held.
  Job refused;  // this job, or the one it displaces
  {
    std::lock_guard lock(mutex_);
    auto mine = waiting_.find(job.client);
    size_t queued = mine == waiting_.end() ? 0 : mine->second.size();
    // A max_waiting of 0 refuses every job, even with idle workers, since each job passes through
    // the queue; a per-client limit of 0 counts as 1.
    bool admitted = !stopping_ && limits_.max_waiting > 0 &&
                    queued < std::max<size_t>(1, limits_.max_waiting_per_client);
    if (admitted && waiting_count_ >= limits_.max_waiting) {
      // Full: the client with the most waiting jobs (of those with as many,
      // the one whose turn comes last) gives up its newest, if this client
      // has none waiting or it has at least two more than this client.
      auto heaviest = waiting_.end();
      for (auto turn = turns_.rbegin(); turn != turns_.rend(); ++turn) {
        auto it = waiting_.find(*turn);
        if (heaviest == waiting_.end() || it->second.size() > heaviest->second.size())
          heaviest = it;
      }
      // If the heaviest client has 4 waiting, a client with 2 takes a place (4 > 3) and both end
      // at 3; one with 3 is refused (4 > 4 fails). A client therefore never displaces its own job.
      if (heaviest != waiting_.end() && (queued == 0 || heaviest->second.size() > queued + 1)) {
        refused = std::move(heaviest->second.back().job);
        heaviest->second.pop_back();
        --waiting_count_;
        if (heaviest->second.empty()) {
          // The turn goes first: its lookup reads the key that erasing the map entry destroys.
          turns_.erase(std::find(turns_.begin(), turns_.end(), heaviest->first));
          waiting_.erase(heaviest);
        }
      } else {
        admitted = false;
      }
    }
    if (admitted) {
      if (!started_) startThreads();
      auto [entry, added] = waiting_.try_emplace(job.client);
      // An empty queue was just created, so its client has no turn yet. This must precede the next
      // line, which moves the job and its client name away.
      if (entry->second.empty()) turns_.push_back(job.client);
      entry->second.push_back(Queued{std::move(job), Clock::now()});
      ++waiting_count_;
      work_or_stop_.notify_one();
      watch_or_stop_.notify_one();
    } else {
      refused = std::move(job);
    }
  }
  if (refused.refuse) {
    refused_busy_.fetch_add(1, std::memory_order_relaxed);
    refused.refuse(Refusal::kBusy);
  }
}

void WorkerPool::Stop() {
  std::map<std::string, std::deque<Queued>, std::less<>> refused;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    refused.swap(waiting_);
    turns_.clear();
    waiting_count_ = 0;
    // The threads are moved out and joined after unlocking, since they need the mutex to finish. A
    // second call finds no threads and no jobs.
    threads.swap(threads_);
    work_or_stop_.notify_all();
    watch_or_stop_.notify_all();
  }
  for (auto& [client, queue] : refused) {
    for (Queued& queued : queue) {
      refused_busy_.fetch_add(1, std::memory_order_relaxed);
      queued.job.refuse(Refusal::kBusy);
    }
  }
  for (std::thread& thread : threads) thread.join();
}

size_t WorkerPool::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_count_;
}

size_t WorkerPool::Running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

WorkerPool::Totals WorkerPool::Refusals() const {
  return Totals{.busy = refused_busy_.load(std::memory_order_relaxed),
                .abandoned = refused_abandoned_.load(std::memory_order_relaxed),
                .overdue = overdue_.load(std::memory_order_relaxed)};
}

// The client must have a job waiting, and `client` must not refer to the map's own key, which is
// freed before the turns are searched.
WorkerPool::Job WorkerPool::takeFirst(const std::string& client, Clock::time_point* since) {
  auto entry = waiting_.find(client);
  if (since != nullptr) *since = entry->second.front().since;
  Job job = std::move(entry->second.front().job);
  entry->second.pop_front();
  --waiting_count_;
  if (entry->second.empty()) {
    waiting_.erase(entry);
    turns_.erase(std::find(turns_.begin(), turns_.end(), client));
  }
  return job;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_or_stop_.wait(lock, [this] { return stopping_ || waiting_count_ > 0; });
    if (stopping_) return;
    // The next client in turn; it goes to the back of the turns if it has
    // more jobs waiting.
    std::string client = turns_.front();
    Clock::time_point since;
    Job job = takeFirst(client, &since);
    if (waiting_.contains(client)) {
      turns_.erase(std::find(turns_.begin(), turns_.end(), client));
      turns_.push_back(client);
    }
    uint64_t run = next_run_++;
    // The time is that of submission: with a max_wait of 60 s, a job that starts after 50 s is
    // overdue after running for 10 s.
    running_.emplace(run, Started{since, std::move(job.overdue)});
    watch_or_stop_.notify_one();
    lock.unlock();
    t_running_job = true;
    if (job.abandoned && job.abandoned()) {
      refused_abandoned_.fetch_add(1, std::memory_order_relaxed);
      job.refuse(Refusal::kAbandoned);
    } else {
      job.run();
    }
    // Destroys the closures before the lock is taken again, so their destructors run outside it.
    job = Job{};
    t_running_job = false;
    lock.lock();
    running_.erase(run);
  }
}

void WorkerPool::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    // The earliest deadline: of the oldest waiting job (each client's jobs
    // wait in arrival order, so it is the first of one of them), or of a
    // running job whose overdue call is still to be made.
    std::optional<Clock::time_point> due;
    std::string waiting_client;
    for (const auto& [client, queue] : waiting_) {
      Clock::time_point deadline = queue.front().since + limits_.max_wait;
      if (!due || deadline < *due) {
        due = deadline;
        waiting_client = client;
      }
    }
    std::optional<uint64_t> running_job;
    for (const auto& [run, running] : running_) {
      Clock::time_point deadline = running.since + limits_.max_wait;
      // A running job is chosen only if strictly earlier, so a waiting job wins a tie. If
      // running_job is set, `due` is its deadline.
      if (running.overdue && (!due || deadline < *due)) {
        due = deadline;
        running_job = run;
      }
    }
    if (!due) {
      watch_or_stop_.wait(lock);
      continue;
    }
    if (Clock::now() < *due) {
      watch_or_stop_.wait_until(lock, *due);
      continue;
    }
    if (running_job) {
      // Moved out and cleared under the lock: the call is made once, and the worker may erase the
      // entry meanwhile.
      std::function<void()> overdue = std::move(running_[*running_job].overdue);
      running_[*running_job].overdue = nullptr;
      lock.unlock();
      overdue_.fetch_add(1, std::memory_order_relaxed);
      overdue();
      overdue = nullptr;
      lock.lock();
      continue;
    }
    Job job = takeFirst(waiting_client);
    lock.unlock();
    refused_busy_.fetch_add(1, std::memory_order_relaxed);
    job.refuse(Refusal::kBusy);
    job = Job{};
    lock.lock();
  }
}

}  // namespace qor99::http
