#include "process/stopper.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lib/this_process.h"
#include "lib/wait_set.h"

namespace vurda {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// Where no end descriptor tells of a leader's end, it is looked for at naps
// that start short, since most end at once on SIGTERM, and grow to this.
constexpr microseconds first_nap{20};
constexpr microseconds longest_nap{10000};

void write_byte(int fd) noexcept {
  const char byte = 1;
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

struct StopperState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<StopJob> queued;
  std::size_t unfinished = 0;  // queued or being stopped
  bool running = false;        // the thread is there
  // A byte tells the thread of a new job or a hurry; kept for the life of
  // the process, so that no writer can meet it closed.
  Pipe wake;
  bool can_wake = false;
  pid_t owner = this_process();

  StopperState() noexcept {
    can_wake = open_pipe(wake) == 0 && make_nonblocking(wake.read_end.get()) == 0 &&
               make_nonblocking(wake.write_end.get()) == 0;
  }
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

// A stop under way.
struct Active {
  StopJob job;
  bool killed = false;
};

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

// The job's output let go of: its reading threads stopped and joined.
void take_in(Active& active) noexcept {
  StopJob& job = active.job;
  if (!job.left_to_process_end) {
    job.output.reset();
  } else if (job.output) {
    job.output->stop_reading();
  }
}

void finish(Active& active, const AgentEnd& end) noexcept {
  StopJob& job = active.job;
  if (job.ticket) {
    std::optional<std::string> errors;
    std::optional<int> returncode;
    if (job.process) {
      (void)job.process->drain_errors();
      job.process->close_errors();
      try {
        errors = job.process->captured_errors();
      } catch (...) {  // NOLINT(bugprone-empty-catch): no room for a copy: the stop ends without it
      }
      returncode = job.process->returncode();
    }
    job.ticket->finish(end, returncode, std::move(errors));
  }
  if (job.left_to_process_end) {
    keep_to_process_end(std::move(job));
  }
}

// One look at a stop: true once it is done.
bool advance(Active& active, Clock::time_point now) noexcept {
  StopJob& job = active.job;
  AgentProcess* const process = job.process.get();
  if (process == nullptr || process->not_ours()) {
    finish(active, AgentEnd{.ended = true, .status_lost = process == nullptr || !process->returncode()});
    return true;
  }
  (void)process->drain_errors();
  const bool hurried = job.ticket && job.ticket->hurried();
  if (!job.leader_ended && process->has_ended()) {
    // SIGKILL all the same, while the leader's id is held: no grandchild outlives the stop.
    process->signal_all(SIGKILL);
    finish(active, process->try_reap());
    return true;
  }
  if (!active.killed && (now >= job.kill_at || hurried)) {
    process->signal_all(SIGKILL);
    active.killed = true;
  }
  if (job.leader_ended && active.killed) {
    finish(active, process->try_reap());
    return true;
  }
  return false;
}

// Walks `active` until every stop is done, taking new ones from `shared`
// when it is given.
void stop_all(std::vector<Active>& active, StopperState* shared) noexcept {
  microseconds nap_for = first_nap;
  std::vector<pollfd> watched;
  for (;;) {
    if (shared != nullptr) {
      std::unique_lock lock(shared->mutex);
      const std::size_t first_new = active.size();
      try {
        while (!shared->queued.empty()) {
          active.push_back(Active{std::move(shared->queued.front())});
          shared->queued.pop_front();
          nap_for = first_nap;
        }
      } catch (...) {  // NOLINT(bugprone-empty-catch): what was taken is stopped; the rest waits its turn
      }
      if (active.empty()) {
        shared->running = false;
        return;
      }
      // Taken in past the lock: it joins the jobs' reading threads, and a
      // caller may wait for the lock with the interpreter lock held.
      lock.unlock();
      for (std::size_t at = first_new; at < active.size(); ++at) {
        take_in(active[at]);
      }
    }
    const Clock::time_point now = Clock::now();
    std::size_t done = 0;
    std::erase_if(active, [&](Active& each) {
      const bool over = advance(each, now);
      done += over ? 1 : 0;
      return over;
    });
    if (shared != nullptr && done > 0) {
      const std::lock_guard lock(shared->mutex);
      shared->unfinished -= done;
      shared->changed.notify_all();
    }
    if (active.empty() && shared == nullptr) {
      return;
    }
    // The next wait: each leader's end, each captured standard error, the
    // nearest SIGKILL, and a byte for a new job or a hurry.
    std::optional<Clock::time_point> wake_at;
    bool looked_for = false;  // some end is only looked for
    watched.clear();
    try {
      if (shared != nullptr) {
        watched.push_back(pollfd{shared->wake.read_end.get(), POLLIN, 0});
      } else {
        looked_for = true;  // a hurry is seen at the next look
      }
      for (Active& each : active) {
        AgentProcess& process = *each.job.process;
        if (!each.killed) {
          wake_at = wake_at ? std::min(*wake_at, each.job.kill_at) : each.job.kill_at;
        }
        // A leader that ended by itself: only the grace's end or a hurry ends the stop.
        if (!each.job.leader_ended) {
          if (process.end_descriptor() >= 0) {
            watched.push_back(pollfd{process.end_descriptor(), POLLIN, 0});
          } else {
            looked_for = true;
          }
        }
        if (process.error_output() >= 0) {
          watched.push_back(pollfd{process.error_output(), POLLIN, 0});
        }
      }
    } catch (...) {  // no room to list them: looked for at naps instead
      looked_for = true;
    }
    if (looked_for) {
      wake_at = wake_at ? std::min(*wake_at, now + nap_for) : now + nap_for;
      nap_for = std::min(nap_for * 2, longest_nap);
    }
    int timeout = -1;
    if (wake_at) {
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(std::max(*wake_at - now, Clock::duration::zero())).count());
    }
    if (looked_for && watched.empty()) {
      nap(std::chrono::ceil<microseconds>(std::max(*wake_at - now, Clock::duration::zero())));
    } else {
      (void)::poll(watched.data(), static_cast<nfds_t>(watched.size()), timeout);
    }
    if (shared != nullptr) {
      char bytes[64];
      while (::read(shared->wake.read_end.get(), bytes, sizeof bytes) > 0) {
      }
    }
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
  std::vector<Active> active;
  stop_all(active, &shared);
}

// Does `job` here and now, waiting as the stopper would.
void stop_here(StopJob job) noexcept {
  std::vector<Active> one;
  try {
    one.push_back(Active{std::move(job)});
  } catch (...) {  // no room even for this: the process's destructor sends SIGKILL
    return;
  }
  take_in(one.back());
  stop_all(one, nullptr);
}

}  // namespace

std::shared_ptr<StopTicket> StopTicket::make() noexcept {
  try {
    auto ticket = std::make_shared<StopTicket>();
    if (open_pipe(ticket->pipe_) != 0) {
      return nullptr;
    }
    return ticket;
  } catch (...) {  // no room
    return nullptr;
  }
}

void StopTicket::hurry() noexcept {
  if (!hurried_.exchange(true, std::memory_order_acq_rel)) {
    StopperState& shared = state();
    if (shared.can_wake) {
      write_byte(shared.wake.write_end.get());
    }
  }
}

void StopTicket::let_go() noexcept {
  const std::lock_guard lock(mutex_);
  pipe_ = Pipe();
}

Descriptor StopTicket::watch_elsewhere() noexcept {
  const std::lock_guard lock(mutex_);
  if (done_.load(std::memory_order_acquire)) {
    return Descriptor();
  }
  Pipe own;
  if (open_pipe(own) != 0) {
    return Descriptor();
  }
  try {
    other_waiters_.push_back(std::move(own.write_end));
  } catch (...) {  // no room to keep it: the waiter looks by its clock
    return Descriptor();
  }
  return std::move(own.read_end);
}

void StopTicket::finish(const AgentEnd& end, std::optional<int> returncode,
                        std::optional<std::string> errors) noexcept {
  end_ = end;
  returncode_ = returncode;
  errors_ = std::move(errors);
  const std::lock_guard lock(mutex_);
  done_.store(true, std::memory_order_release);
  if (pipe_.write_end.is_open()) {
    write_byte(pipe_.write_end.get());
  }
  for (Descriptor& waiter : other_waiters_) {
    write_byte(waiter.get());
  }
  other_waiters_.clear();
}

void stop(StopJob job) noexcept {
  if (job.process && !job.process->not_ours()) {
    job.process->signal_all(Clock::now() >= job.kill_at ? SIGKILL : SIGTERM);
  }
  if ((!job.process || job.process->not_ours()) && !job.output) {
    if (job.ticket) {
      std::vector<Active> one;
      try {
        one.push_back(Active{std::move(job)});
        finish(one.back(), AgentEnd{.ended = true, .status_lost = true});
      } catch (...) {  // NOLINT(bugprone-empty-catch): no room: nobody is told
      }
    }
    return;
  }
  StopperState& shared = state();
  std::unique_lock lock(shared.mutex);
  bool queued = false;
  // A thread that cannot be told of new jobs would miss them: without a wake
  // pipe, every stop is done here.
  if (shared.can_wake) {
    try {
      shared.queued.push_back(std::move(job));
      queued = true;
      ++shared.unfinished;
      if (!shared.running) {
        std::thread(run, std::ref(shared)).detach();
        shared.running = true;
      } else {
        write_byte(shared.wake.write_end.get());
      }
      return;
    } catch (...) {  // NOLINT(bugprone-empty-catch): no room or no thread: the stop is done here
    }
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
