#include "agent/output_thread.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>
#include <system_error>
#include <utility>

#include "lib/kept_room.h"

namespace vurda {
namespace {

// One read's worth; the tape of one read waits as one piece.
constexpr std::size_t read_size = std::size_t{1} << 16;
// Tapes recorded ahead of the caller at most, and tapes kept for reuse.
constexpr std::size_t waiting_limit = 8;
constexpr std::size_t spare_limit = waiting_limit + 2;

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

// Every signal blocked on this thread while it lives, so that a thread it
// starts takes none: they stay for the interpreter's threads.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before_);
  }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_{};
};

}  // namespace

OutputThread::OutputThread(int output) noexcept
    : output_(output), owner_(::getpid()), last_output_(Clock::now().time_since_epoch().count()) {}

int OutputThread::start(int output, EventTapes& tapes, std::unique_ptr<OutputThread>& started) {
  std::unique_ptr<OutputThread> thread(new OutputThread(output));
  for (Pipe* pipe : {&thread->ready_, &thread->control_}) {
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
  thread->buffer_.reset(new char[read_size]);  // NOLINT(cppcoreguidelines-owning-memory): not zeroed
  thread->spares_.reserve(spare_limit);
  thread->tapes_ = std::move(tapes);
  {
    const SignalsBlocked blocked;
    try {
      thread->thread_ = std::thread([reader = thread.get()] { reader->run(); });
    } catch (const std::system_error& failure) {
      tapes = std::move(thread->tapes_);
      return failure.code().value();
    }
  }
  started = std::move(thread);
  return 0;
}

OutputThread::~OutputThread() { stop(); }

void OutputThread::run() noexcept {
  try {
    read_all();
    return;
  } catch (...) {  // only making room can fail
  }
  const std::lock_guard lock(mutex_);
  end_.out_of_memory = true;
  finished_ = true;
  signal_pipe(ready_);
}

void OutputThread::read_all() {
  JsonTape tape = spare_tape();
  for (;;) {
    if (!wait_for_room()) {
      return;
    }
    const ssize_t count = ::read(output_, buffer_.get(), read_size);
    if (count > 0) {
      heard_output();
      tapes_.receive(std::string_view(buffer_.get(), static_cast<std::size_t>(count)), tape);
      if (tape.texts > 0) {
        hand_over(tape, false);
        tape = spare_tape();
      }
      continue;
    }
    if (count == 0) {
      tapes_.finish(tape);
      hand_over(tape, true);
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
    hand_over(tape, true);
    return;
  }
}

// Waits while the caller has enough tapes; false once it asks to stop.
bool OutputThread::wait_for_room() {
  bool waited = false;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) {
        return false;
      }
      if (waiting_.size() < waiting_limit) {
        break;
      }
    }
    pollfd watched{control_.read_end.get(), POLLIN, 0};
    (void)::poll(&watched, 1, -1);
    drain(control_);
    waited = true;
  }
  if (waited) {
    heard_output();  // the agent's silence while the caller kept us waiting is not its own
  }
  return true;
}

void OutputThread::hand_over(JsonTape& tape, bool last) {
  bool was_empty = false;
  {
    const std::lock_guard lock(mutex_);
    was_empty = waiting_.empty();
    if (tape.texts > 0) {
      waiting_.push_back(std::move(tape));
    }
    if (last) {
      end_.invalid_utf8 = tapes_.invalid_utf8();
      finished_ = true;
    }
  }
  if (was_empty || last) {
    signal_pipe(ready_);
  }
}

JsonTape OutputThread::spare_tape() {
  const std::lock_guard lock(mutex_);
  if (spares_.empty()) {
    return JsonTape{};
  }
  JsonTape tape = std::move(spares_.back());
  spares_.pop_back();
  return tape;
}

void OutputThread::heard_output() noexcept {
  last_output_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

OutputThread::Clock::time_point OutputThread::last_output() const noexcept {
  return Clock::time_point(Clock::duration(last_output_.load(std::memory_order_relaxed)));
}

std::optional<JsonTape> OutputThread::take() noexcept {
  std::unique_lock lock(mutex_);
  if (waiting_.empty()) {
    // Drained before the look, so a tape handed over after it signals anew.
    lock.unlock();
    drain(ready_);
    lock.lock();
    if (waiting_.empty()) {
      return std::nullopt;
    }
  }
  const bool was_full = waiting_.size() >= waiting_limit;
  JsonTape tape = std::move(waiting_.front());
  waiting_.pop_front();
  lock.unlock();
  if (was_full) {
    signal_pipe(control_);
  }
  return tape;
}

void OutputThread::give_back(JsonTape tape) noexcept {
  tape.clear();
  if (tape.words.capacity() > max_kept_room / sizeof(std::uint64_t)) {
    std::vector<std::uint64_t>().swap(tape.words);
  }
  release_if_large(tape.bytes);
  const std::lock_guard lock(mutex_);
  if (spares_.size() < spare_limit) {  // within the room reserved, so no allocation
    spares_.push_back(std::move(tape));
  }
}

bool OutputThread::wait(int milliseconds) const noexcept {
  pollfd watched{ready_.read_end.get(), POLLIN, 0};
  return ::poll(&watched, 1, milliseconds) >= 0 || errno != EINTR;
}

bool OutputThread::over() noexcept {
  const std::lock_guard lock(mutex_);
  return finished_ && waiting_.empty();
}

void OutputThread::stop() noexcept {
  if (!thread_.joinable()) {
    return;
  }
  if (::getpid() != owner_) {
    thread_.detach();  // a forked child has no such thread to wait for
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  signal_pipe(control_);
  thread_.join();
}

}  // namespace vurda
