#include "process/stopper.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lib/this_process.h"

namespace vurda {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// Looks at the leaders start often, since most end at once on SIGTERM, and
// grow to this.
constexpr microseconds first_nap{20};
constexpr microseconds longest_nap{10000};

struct StopperState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<StopJob> queued;
  std::size_t unfinished = 0;  // queued or being stopped
  bool running = false;        // the thread is there
  pid_t owner = this_process();
};

// Made for each process: a forked child finds its parent's copy, whose mutex
// another thread may have held at the fork and whose jobs are the parent's,
// and leaves it be. Never destroyed, so that the thread outlives exit's
// destructors unharmed.
StopperState& state() {
  static std::atomic<StopperState*> current{new StopperState()};
  StopperState* found = current.load(std::memory_order_acquire);
  if (found->owner != this_process()) {
    auto* fresh = new StopperState();  // NOLINT(cppcoreguidelines-owning-memory): lives as long as the process
    // Only the forked child's first thread can see a stale owner first.
    current.store(fresh, std::memory_order_release);
    found = fresh;
  }
  return *found;
}

// A job being stopped: the output is done with, then the leader awaited.
struct Pending {
  StopJob job;
  bool killed = false;
};

// One look at the leader: true once it is reaped.
bool look(Pending& pending, Clock::time_point now) noexcept {
  AgentProcess& process = *pending.job.process;
  if (process.reaped()) {
    return true;
  }
  if (process.leader_ended() || now >= pending.job.kill_at) {
    // Always SIGKILL, also when the leader ended: no grandchild outlives the stop.
    process.kill_and_reap();
    return true;
  }
  return false;
}

// Jobs done at interpreter exit, never destroyed: see StopJob::left_to_process_end.
void keep_to_process_end(StopJob job) noexcept {
  try {
    static auto* const guard = new std::mutex();           // lives as long as the process
    static auto* const kept = new std::vector<StopJob>();  // likewise
    const std::lock_guard lock(*guard);
    kept->push_back(std::move(job));
  } catch (...) {  // NOLINT(bugprone-empty-catch): with no room, the job's descriptors close after all
  }
}

void stop_all(std::vector<Pending>& pending) noexcept {
  for (Pending& each : pending) {
    if (!each.job.left_to_process_end) {
      each.job.output.reset();  // the threads stopped and joined, the descriptor closed
    } else if (each.job.output) {
      each.job.output->stop_reading();
    }
  }
  microseconds nap_for = first_nap;
  while (!pending.empty()) {
    const Clock::time_point now = Clock::now();
    std::erase_if(pending, [&](Pending& each) {
      const bool done = !each.job.process || look(each, now);
      if (done && each.job.left_to_process_end) {
        keep_to_process_end(std::move(each.job));
      }
      return done;
    });
    if (pending.empty()) {
      break;
    }
    Clock::time_point nearest = pending.front().job.kill_at;
    for (const Pending& each : pending) {
      nearest = std::min(nearest, each.job.kill_at);
    }
    nap(std::min(nap_for, std::chrono::ceil<microseconds>(std::max(nearest - now, Clock::duration::zero()))));
    nap_for = std::min(nap_for * 2, longest_nap);
  }
}

// Blocks every signal that some thread of the interpreter is there to take;
// the faults stay, so that faulthandler reports one here too.
void block_signals() noexcept {
  sigset_t set;
  sigfillset(&set);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
    sigdelset(&set, fault);
  }
  pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

void run(StopperState& shared) noexcept {
  block_signals();
  std::unique_lock lock(shared.mutex);
  for (;;) {
    if (shared.queued.empty()) {
      shared.running = false;
      return;
    }
    std::vector<Pending> batch;
    try {
      batch.reserve(shared.queued.size());
      while (!shared.queued.empty()) {
        batch.push_back(Pending{std::move(shared.queued.front())});
        shared.queued.pop_front();
      }
    } catch (...) {  // NOLINT(bugprone-empty-catch): what was moved is stopped; the rest waits its turn
    }
    const std::size_t done = batch.size();
    lock.unlock();
    stop_all(batch);
    lock.lock();
    shared.unfinished -= done;
    shared.changed.notify_all();
  }
}

}  // namespace

void stop_here(StopJob job) noexcept {
  std::vector<Pending> one;
  try {
    one.push_back(Pending{std::move(job)});
  } catch (...) {  // no room even for this: the process destructor kills and reaps
    return;
  }
  stop_all(one);
}

void stop_in_background(StopJob job) noexcept {
  if ((!job.process || job.process->reaped()) && !job.output) {
    return;
  }
  StopperState& shared = state();
  std::unique_lock lock(shared.mutex);
  bool queued = false;
  try {
    shared.queued.push_back(std::move(job));
    queued = true;
    ++shared.unfinished;
    if (!shared.running) {
      std::thread(run, std::ref(shared)).detach();
      shared.running = true;
    }
    return;
  } catch (...) {  // NOLINT(bugprone-empty-catch): no room or no thread: the stop is done here
  }
  if (queued) {
    // No thread runs, so the queue held this job alone.
    job = std::move(shared.queued.back());
    shared.queued.pop_back();
    --shared.unfinished;
  }
  lock.unlock();
  stop_here(std::move(job));
}

void wait_for_stopper(Clock::time_point until) noexcept {
  StopperState& shared = state();
  std::unique_lock lock(shared.mutex);
  shared.changed.wait_until(lock, until, [&] { return shared.unfinished == 0; });
}

}  // namespace vurda
