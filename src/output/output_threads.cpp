#include "output/output_threads.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <system_error>
#include <utility>

#include "lib/kept_room.h"

namespace vurda {
namespace {

// One read's worth; the whole lines of one read make one run. A quarter of
// the pipe: each run costs a hand-over between threads and each read a turn
// of the pipe's lock against the agent's writes.
constexpr std::size_t read_size = std::size_t{1} << 18;
// The bytes that runs and tapes may hold while they wait for a helper or for
// the caller, or while they are recorded, beside the line being read.
// Ordinary events come in runs of some 256 KiB, of which this holds a dozen
// with the tapes they grow, more than keeping three writers busy needs; a
// line of a few MiB is read while the caller builds the one before. It is
// small beside what the events cost the caller as objects. A single run
// larger than this still goes, alone.
constexpr std::size_t waiting_budget = std::size_t{16} << 20;
// What a run or a tape costs beside the room of its bytes (its record, the
// allocator's headers), so that many tiny lines are counted fairly too.
constexpr std::size_t piece_cost = 256;
// Tapes kept for reuse, at most this many and this much room together.
constexpr std::size_t spare_limit = 16;
constexpr std::size_t spare_budget = std::size_t{4} << 20;

// A tape's bytes for each byte of its run that a run is first counted for:
// an array of small integers, two bytes of text for each 8-byte word.
constexpr std::size_t first_tape_ratio = 4;

std::size_t room_of(const LineRun& run) noexcept { return run.bytes.capacity() + piece_cost; }
std::size_t room_of(const EventTape& tape) noexcept { return tape.room() + piece_cost; }

static_assert(most_tape_writers == 3, "tapes_ is made with one EventTapes for each writer");

}  // namespace

std::size_t usable_processors() noexcept {
#ifdef __linux__
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Fails on machines with more processors than a cpu_set_t holds, which then count them all.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return static_cast<std::size_t>(CPU_COUNT(&allowed));
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

namespace {

// The reading threads of all streams of this process, helpers included:
// streams at once share the processors, so that many do not start three
// threads each to take turns on them.
std::atomic<std::size_t> writers_in_use{0};

// The reading thread, and the helpers that leave a processor to the callers
// beside the reading threads already running; taken from writers_in_use
// until release_writers().
std::size_t take_writers() noexcept {
  const std::size_t processors = usable_processors();
  const std::size_t room = processors > 1 ? processors - 1 : 1;
  std::size_t in_use = writers_in_use.load(std::memory_order_relaxed);
  std::size_t writers = 1;
  do {
    writers = std::clamp<std::size_t>(room > in_use ? room - in_use : 1, 1, most_tape_writers);
  } while (!writers_in_use.compare_exchange_weak(in_use, in_use + writers, std::memory_order_relaxed));
  return writers;
}

void release_writers(std::size_t writers) noexcept { writers_in_use.fetch_sub(writers, std::memory_order_relaxed); }

void signal_pipe(const Pipe& pipe) noexcept {
  const char byte = 0;
  // A full pipe has been signalled already.
  (void)!::write(pipe.write_end.get(), &byte, 1);
}

void drain(const Pipe& pipe) noexcept {
  char bytes[64];
  while (::read(pipe.read_end.get(), bytes, sizeof bytes) > 0) {
  }
}

// Every asynchronous signal blocked on this thread while it lives, so that
// the threads it starts take none: they stay for the interpreter's threads.
// The faults a thread causes itself stay open, so that one of ours reaches
// the process's handler (faulthandler's report) rather than killing it
// silently.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept {
    sigset_t blocked;
    sigfillset(&blocked);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
      sigdelset(&blocked, fault);
    }
    pthread_sigmask(SIG_SETMASK, &blocked, &before_);
  }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_{};
};

// Shown by ps, top and debuggers; the system keeps 15 bytes of it.
void name_this_thread(const char* name) noexcept {
#if defined(__APPLE__)
  (void)pthread_setname_np(name);
#elif defined(__linux__)
  (void)pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

}  // namespace

OutputThreads::OutputThreads(int output, EventTapes& tapes, MappedText open_line) noexcept
    : output_(output),
      owner_(::getpid()),
      writers_(take_writers()),
      tapes_{std::move(tapes), EventTapes(1), EventTapes(2)},  // one for each of most_tape_writers
      runs_cut_(tapes_[0].open_line_offset(), std::move(open_line)),
      tape_ratio_(first_tape_ratio),
      last_output_(Clock::now().time_since_epoch().count()) {}

int OutputThreads::start(int output, EventTapes& tapes, std::unique_ptr<OutputThreads>& started,
                         std::shared_ptr<CassetteWriter> record) {
  Pipe ready;
  Pipe control;
  for (Pipe* pipe : {&ready, &control}) {
    int error = open_pipe(*pipe);
    if (error == 0) {
      error = make_nonblocking(pipe->read_end.get());
    }
    if (error == 0) {
      error = make_nonblocking(pipe->write_end.get());
    }
    if (error != 0) {
      return error;
    }
  }
  // Room first: once constructed, the threads hold `tapes`, which a failure hands back.
  std::unique_ptr<char[]> buffer(new char[read_size]);  // NOLINT(cppcoreguidelines-owning-memory): not zeroed
  std::vector<EventTape> spares;
  spares.reserve(spare_limit);
  MappedText open_line(tapes.open_line());
  std::unique_ptr<OutputThreads> threads(new OutputThreads(output, tapes, std::move(open_line)));
  threads->ready_ = std::move(ready);
  threads->control_ = std::move(control);
  threads->buffer_ = std::move(buffer);
  threads->record_ = std::move(record);
  threads->spares_ = std::move(spares);
  int error = 0;
  {
    const SignalsBlocked blocked;
    try {
      // The helpers first: until the reader runs, nothing is read, and all can go back.
      for (std::size_t writer = 1; writer < threads->writers_; ++writer) {
        threads->helpers_[writer - 1] =
            std::thread([started_threads = threads.get(), writer] { started_threads->help(writer); });
      }
      threads->reader_ = std::thread([started_threads = threads.get()] { started_threads->read(); });
    } catch (const std::system_error& failure) {
      error = failure.code().value();
    } catch (...) {  // the room of a thread's start
      error = ENOMEM;
    }
  }
  if (error != 0) {
    threads->stop();
    tapes = std::move(threads->tapes_[0]);  // its open line still there
    return error;
  }
  threads->tapes_[0].drop_open_line();  // the cutter's now
  started = std::move(threads);
  return 0;
}

OutputThreads::~OutputThreads() {
  stop();
  release_writers(writers_);
}

void OutputThreads::read() noexcept {
  name_this_thread("vurda-output");
  try {
    read_all();
  } catch (...) {  // only making room can fail
    fail();
  }
}

void OutputThreads::help(std::size_t writer) noexcept {
  name_this_thread("vurda-lines");
  try {
    help_all(writer);
  } catch (...) {  // only making room can fail
    fail();
  }
}

void OutputThreads::fail() noexcept {
  {
    const std::lock_guard lock(mutex_);
    end_.out_of_memory = true;
  }
  signal_pipe(ready_);
}

void OutputThreads::read_all() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!wait_for_room(lock, 0)) {
        return;
      }
    }
    const ssize_t count = ::read(output_, buffer_.get(), read_size);
    if (count > 0) {
      if (record_) record_->output(std::string_view(buffer_.get(), static_cast<std::size_t>(count)));
      // Joining a piece to a huge open line copies it, which is no silence of the agent's.
      cutting_.store(true, std::memory_order_release);
      std::optional<LineRun> run = runs_cut_.cut(std::string_view(buffer_.get(), static_cast<std::size_t>(count)));
      heard_output();
      cutting_.store(false, std::memory_order_release);
      if (run && !hand_out(*run)) {
        return;
      }
      continue;
    }
    if (count == 0) {
      if (std::optional<LineRun> last = runs_cut_.finish(); last && !hand_out(*last)) {
        return;
      }
      finish();
      return;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
      pollfd watched[2] = {{output_, POLLIN, 0}, {control_.read_end.get(), POLLIN, 0}};
      (void)::poll(watched, 2, -1);
      if (watched[1].revents != 0) {
        drain(control_);
      }
      continue;
    }
    {
      const std::lock_guard lock(mutex_);
      end_.error_number = error;
    }
    finish();
    return;
  }
}

// Waits until `room` more bytes fit in the budget, or nothing waits (a piece
// larger than the budget goes alone); false once the caller asks to stop.
bool OutputThreads::wait_for_room(std::unique_lock<std::mutex>& lock, std::size_t room) {
  const auto fits = [&] { return waiting_room_ == 0 || waiting_room_ + room <= waiting_budget; };
  bool waited = false;
  while (!stopping_ && !fits()) {
    room_freed_.wait(lock);
    waited = true;
  }
  if (waited) {
    heard_output();  // the agent's silence while the caller kept us waiting is not its own
  }
  return !stopping_;
}

// The runs are recorded in turn, here and by each helper; false once the caller asks to stop.
bool OutputThreads::hand_out(LineRun& run) {
  {
    std::unique_lock lock(mutex_);
    // The tape to come is counted from now, at the most its output has taken
    // per byte: it grows while the run is recorded, and the runs recorded at
    // once must not together outgrow the budget, however many writers there are.
    const std::size_t room = room_of(run) + run.bytes.size() * tape_ratio_;
    if (!wait_for_room(lock, room)) {
      return false;
    }
    run.charged = room;
    waiting_room_ += room;
    runs_parsing_.fetch_add(1, std::memory_order_relaxed);
    if (const std::size_t writer = runs_made_++ % writers_; writer != 0) {
      runs_[writer].push_back(std::move(run));
      lock.unlock();
      runs_ready_[writer].notify_one();
      return true;
    }
  }
  record(run, 0);
  return true;
}

void OutputThreads::help_all(std::size_t writer) {
  std::deque<LineRun>& runs = runs_[writer];
  for (;;) {
    LineRun run;
    {
      std::unique_lock lock(mutex_);
      runs_ready_[writer].wait(lock, [&] { return stopping_ || !runs.empty(); });
      if (stopping_) {
        return;
      }
      run = std::move(runs.front());
      runs.pop_front();
    }
    record(run, writer);
  }
}

void OutputThreads::record(LineRun& run, std::size_t writer) {
  EventTape tape = spare_tape();
  tapes_[writer].receive_lines(run.offset, run.bytes, tape);
  const std::size_t run_size = run.bytes.size();
  // Gone before the caller builds of the tape: a huge line is not held three times.
  MappedText().swap(run.bytes);
  hand_over(std::move(tape), writer, run.charged, run_size);
}

// The tape takes its run's place in what waits.
void OutputThreads::hand_over(EventTape tape, std::size_t writer, std::size_t run_room, std::size_t run_size) {
  const std::size_t tape_room = room_of(tape);
  bool was_empty = false;
  {
    const std::lock_guard lock(mutex_);
    if (run_size != 0) {
      tape_ratio_ = std::max(tape_ratio_, (tape.used() + run_size - 1) / run_size);
    }
    waiting_room_ = waiting_room_ - run_room + tape_room;
    was_empty = waiting_[writer].empty();
    waiting_[writer].push_back(std::move(tape));
  }
  // Output parsed is output heard: set before the run stops counting as parsed.
  heard_output();
  runs_parsing_.fetch_sub(1, std::memory_order_release);
  if (tape_room < run_room) {
    room_freed_.notify_one();  // for the reading thread, which may wait for it
  }
  if (was_empty) {
    signal_pipe(ready_);
  }
}

void OutputThreads::finish() {
  {
    const std::lock_guard lock(mutex_);
    finished_ = true;
  }
  signal_pipe(ready_);
}

EventTape OutputThreads::spare_tape() {
  const std::lock_guard lock(mutex_);
  if (spares_.empty()) {
    return EventTape{};
  }
  EventTape tape = std::move(spares_.back());
  spares_.pop_back();
  spare_room_ -= tape.room();
  return tape;
}

void OutputThreads::heard_output() noexcept {
  last_output_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

OutputThreads::Clock::time_point OutputThreads::last_output() const noexcept {
  // Output still being cut or read as JSON is output the caller has not yet been given.
  if (runs_parsing_.load(std::memory_order_acquire) != 0 || cutting_.load(std::memory_order_acquire)) {
    return Clock::now();
  }
  return Clock::time_point(Clock::duration(last_output_.load(std::memory_order_relaxed)));
}

std::optional<EventTape> OutputThreads::take() noexcept {
  std::unique_lock lock(mutex_);
  std::deque<EventTape>& queue = waiting_[taken_ % writers_];
  if (queue.empty()) {
    // Drained before the look, so a tape handed over after it signals anew.
    lock.unlock();
    drain(ready_);
    lock.lock();
    if (queue.empty()) {
      return std::nullopt;
    }
  }
  EventTape tape = std::move(queue.front());
  queue.pop_front();
  waiting_room_ -= room_of(tape);
  ++taken_;
  lock.unlock();
  room_freed_.notify_one();
  return tape;
}

void OutputThreads::give_back(EventTape tape) noexcept {
  tape.clear_for_reuse();
  const std::size_t room = tape.room();
  const std::lock_guard lock(mutex_);
  // Within the count reserved, so no allocation.
  if (spares_.size() < spare_limit && spare_room_ + room <= spare_budget) {
    spare_room_ += room;
    spares_.push_back(std::move(tape));
  }
}

bool OutputThreads::tape_waiting() const noexcept {
  const std::lock_guard lock(mutex_);
  // The output's end, once read, waits for the caller as a tape does.
  return finished_ || end_.out_of_memory ||
         std::any_of(waiting_.begin(), waiting_.end(),
                     [](const std::deque<EventTape>& queue) { return !queue.empty(); });
}

bool OutputThreads::over() noexcept {
  const std::lock_guard lock(mutex_);
  return end_.out_of_memory || (finished_ && taken_ == runs_made_);
}

void OutputThreads::stop() noexcept {
  const auto each_thread = [this](auto&& act) {
    if (reader_.joinable()) {
      act(reader_);
    }
    for (std::thread& helper : helpers_) {
      if (helper.joinable()) {
        act(helper);
      }
    }
  };
  if (!in_owner()) {
    // A forked child has no such threads to wait for.
    each_thread([](std::thread& thread) { thread.detach(); });
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_freed_.notify_all();
  for (std::condition_variable& ready : runs_ready_) {
    ready.notify_all();
  }
  signal_pipe(control_);
  each_thread([](std::thread& thread) { thread.join(); });
}

}  // namespace vurda
