#include "py/stream.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "agent/exit_status.h"
#include "agent/launch.h"
#include "agent/messages.h"
#include "agent/os_error.h"
#include "json/decimal_digits.h"
#include "json/reader.h"
#include "py/without_lock.h"

namespace vurda {
namespace {

using std::chrono::microseconds;
using Clock = AgentStream::Clock;

// One read's worth: the buffer is reused for every read, and it bounds the
// work done between two waits. A read that fills it shows an agent that
// writes faster than it is read: its output is then read and its lines read
// as JSON on threads of their own, while the caller builds the events.
constexpr std::size_t read_size = std::size_t{1} << 16;

// The longest a wait goes without a look at the signal handlers: a signal
// that landed on another thread interrupts no wait here.
constexpr auto signal_tick = std::chrono::milliseconds(100);

// Waits for the agent's end start short, since it mostly comes right after
// the end of its output, and grow to this.
constexpr microseconds first_end_nap{20};
constexpr microseconds longest_nap{10000};

// Limits beyond this many seconds are no limits: they would overflow the clock.
constexpr double longest_limit = 1e9;

std::optional<Clock::duration> limit_of(const std::optional<double>& seconds) noexcept {
  if (!seconds.has_value()) {
    return std::nullopt;
  }
  const double value = *seconds;
  if (value >= longest_limit) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// A number of seconds as the caller would write it: 600, 0.5, 1e20. The
// shortest digits, so that no C library's formatting of doubles is needed.
std::string seconds_text(double seconds) {
  const DecimalDigits decimal = shortest_digits(seconds);
  const std::string_view digits(decimal.digits, static_cast<std::size_t>(decimal.count));
  const int point = decimal.point;
  constexpr int max_plain_point = 16;
  constexpr int max_leading_zeros = 4;
  std::string text;
  if (decimal.count <= point && point <= max_plain_point) {
    text.append(digits).append(static_cast<std::size_t>(point - decimal.count), '0');
  } else if (0 < point && point <= max_plain_point) {
    text.append(digits.substr(0, static_cast<std::size_t>(point)))
        .append(".")
        .append(digits.substr(static_cast<std::size_t>(point)));
  } else if (-max_leading_zeros <= point && point <= 0) {
    text.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else {
    text.append(digits.substr(0, 1));
    if (digits.size() > 1) {
      text.append(".").append(digits.substr(1));
    }
    text.append("e").append(std::to_string(point - 1));
  }
  return text;
}

// `left` rounded up to whole milliseconds, at most `most`.
int milliseconds_within(Clock::duration left, std::chrono::milliseconds most) {
  const auto rounded = std::chrono::ceil<std::chrono::milliseconds>(std::max(left, Clock::duration::zero()));
  return static_cast<int>(std::min(rounded, most).count());
}

std::atomic<bool> exiting{false};
pthread_t exit_thread;  // written before `exiting` is set, read after it is seen

// Called with the lock released, after each wait. The thread that stops the
// streams at exit goes on: it is the one that finalises the interpreter, and
// what it runs after the stop (a later exit handler, say) may use a stream.
void park_if_exiting() noexcept {
  if (!exiting.load(std::memory_order_acquire) || pthread_equal(exit_thread, pthread_self()) != 0) {
    return;
  }
  for (;;) {
    nap(longest_nap * 100);
  }
}

// Marks a call that may release the lock, so that another thread's call is
// refused rather than let in half-way.
class BusyScope {
 public:
  explicit BusyScope(bool& busy) noexcept : busy_(busy) { busy_ = true; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  ~BusyScope() { busy_ = false; }

 private:
  bool& busy_;
};

}  // namespace

PyExpected<std::unique_ptr<AgentStream>> AgentStream::start(StreamRequest request) {
  PyExpected<EventObjects> events = EventObjects::make();
  if (!events) {
    return std::move(events).error();
  }
  auto stream = std::make_unique<AgentStream>(std::move(request), std::move(*events));
  AgentLaunch launch;
  launch.arguments.emplace_back("--json-events");
  if (stream->request_.result_flag) {
    launch.arguments.emplace_back("--json-result");
  }
  launch.arguments.push_back(stream->request_.prompt);
  launch.working_directory = stream->request_.working_directory;
  launch.environment = std::move(stream->request_.environment);
  PyExpected<AgentProcess> process = AgentProcess::start(launch);
  if (!process) {
    stream->failure_.emplace(std::move(process).error());
    stream->phase_ = Phase::over;
    return stream;
  }
  stream->process_ = std::make_unique<AgentProcess>(std::move(*process));
  stream->buffer_.reset(
      new char[read_size]);  // NOLINT(cppcoreguidelines-owning-memory): not zeroed, unlike make_unique
  stream->started_ = Clock::now();
  stream->last_output_ = stream->started_;
  return stream;
}

AgentStream::AgentStream(StreamRequest request, EventObjects events)
    : request_(std::move(request)), events_(std::move(events)), started_(Clock::now()), last_output_(started_) {}

AgentStream::~AgentStream() { drop_output(); }

void AgentStream::drop_output() noexcept {
  if (output_ && !output_->in_owner()) {
    // A forked child's copy: its threads, and whatever waits on its locks,
    // are the parent's, so nothing of it may be waited for or destroyed.
    (void)output_.release();  // NOLINT(bugprone-unused-return-value)
  }
  output_.reset();
}

bool AgentStream::output_waiting() const noexcept {
  if (phase_ != Phase::reading) {
    return false;
  }
  return output_ ? output_->tape_waiting() : process_->output_waiting();
}

Clock::time_point AgentStream::last_output() const noexcept {
  return output_ ? std::max(last_output_, output_->last_output()) : last_output_;
}

std::optional<Clock::time_point> AgentStream::nearest_deadline() const noexcept {
  std::optional<Clock::time_point> nearest;
  if (const auto limit = limit_of(request_.timeout)) {
    nearest = started_ + *limit;
  }
  if (const auto limit = limit_of(request_.idle_timeout)) {
    const Clock::time_point idle_end = last_output() + *limit;
    nearest = nearest ? std::min(*nearest, idle_end) : idle_end;
  }
  return nearest;
}

std::optional<ModuleError> AgentStream::passed_deadline(Clock::time_point now) const {
  if (const auto limit = limit_of(request_.timeout); limit && now >= started_ + *limit) {
    return agent_error(AgentError::ran_too_long, seconds_text(request_.timeout.value_or(0)));
  }
  // Output that waits to be read was written: the silence was the caller's.
  if (const auto limit = limit_of(request_.idle_timeout); limit && now >= last_output() + *limit && !output_waiting()) {
    return agent_error(AgentError::no_output_too_long, seconds_text(request_.idle_timeout.value_or(0)));
  }
  return std::nullopt;
}

void AgentStream::output_closed() {
  drop_output();
  buffer_.reset();
  process_->close_output();
  phase_ = Phase::awaiting_end;
  end_backoff_ = first_end_nap;
}

// The threads have handed over every tape and the output has ended.
PyExpected<void> AgentStream::thread_ended() {
  last_output_ = last_output();
  output_->stop();
  const OutputEnd& end = output_->end();
  if (end.out_of_memory) {
    PyErr_NoMemory();
    return ModuleError::fetch_pending();
  }
  if (end.error_number != 0) {
    return ModuleError::internal_fault(agent_detail(AgentDetail::read_failed, {os_error_text(end.error_number)}));
  }
  output_closed();
  return {};
}

InlineRead AgentStream::read_here(EventTape& tape, int wait_for) noexcept {
  InlineRead got{process_->read(buffer_.get(), read_size), false};
  if (got.read.would_block && wait_for >= 0) {
    process_->wait_readable(wait_for);
    got.read = process_->read(buffer_.get(), read_size);
  }
  try {
    if (got.read.count > 0) {
      tapes_.receive(std::string_view(buffer_.get(), got.read.count), tape);
    } else if (got.read.end) {
      tapes_.finish(tape);
    }
  } catch (...) {  // only making room can fail
    got.out_of_memory = true;
  }
  return got;
}

PyExpected<void> AgentStream::took_here(const InlineRead& got, EventTape tape) {
  if (got.out_of_memory) {
    PyErr_NoMemory();
    return ModuleError::fetch_pending();
  }
  if (got.read.count > 0) {
    last_output_ = Clock::now();
    (void)events_.add(std::move(tape));
    if (got.read.count == read_size && !tapes_.invalid_utf8() &&
        OutputThreads::start(process_->output(), tapes_, output_) == 0) {
      buffer_.reset();  // else reading goes on here
    }
  } else if (got.read.end) {
    (void)events_.add(std::move(tape));
    output_closed();
  } else if (got.read.error_number != 0) {
    return ModuleError::internal_fault(agent_detail(AgentDetail::read_failed, {os_error_text(got.read.error_number)}));
  }
  return {};
}

// Once the agent has ended and every event is taken, decided in run's order:
// the wait, the exit status, the output's UTF-8, the result.
void AgentStream::settle() {
  if (!agent_end_) {
    return;
  }
  const AgentEnd end = *agent_end_;
  agent_end_.reset();
  if (end.error_number != 0) {
    failure_.emplace(start_failure(end.error_number));
  } else if (end.status != 0) {
    failure_.emplace(agent_error(AgentError::exit_failure, exit_status_text(end.status)));
  } else if (const std::optional<std::string>& invalid = events_.invalid_utf8(); invalid.has_value()) {
    failure_.emplace(agent_error(AgentError::invalid_utf8_output, invalid.value()));
  } else if (!events_.has_result()) {
    failure_.emplace(agent_error(AgentError::missing_result));
  } else {
    ended_well_ = true;
    result_ = events_.take_result();
  }
}

PyExpected<PyRef> AgentStream::take_event() {
  PyExpected<PyRef> event = events_.take_event();
  if (!event) {
    ModuleError error = std::move(event).error();
    stop_and_wait();
    return error;
  }
  return event;
}

PyExpected<void> AgentStream::wait_step() {
  const std::optional<Clock::time_point> deadline = nearest_deadline();
  const Clock::duration left = deadline ? *deadline - Clock::now() : Clock::duration(signal_tick);
  AgentProcess& process = *process_;
  if (phase_ == Phase::reading && !output_) {
    EventTape tape = events_.add(EventTape{});  // built: its room serves again
    tape.clear();
    const int wait_for = milliseconds_within(left, signal_tick);
    const InlineRead got = without_lock([&]() noexcept {
      const InlineRead read = read_here(tape, wait_for);
      park_if_exiting();
      return read;
    });
    if (PyExpected<void> taken = took_here(got, std::move(tape)); !taken) {
      return taken;
    }
  } else if (phase_ == Phase::reading) {
    OutputThreads& output = *output_;
    EventTape spent = events_.add(EventTape{});
    const int wait_for = milliseconds_within(left, signal_tick);
    std::optional<EventTape> got = without_lock([&]() noexcept {
      output.give_back(std::move(spent));
      std::optional<EventTape> tape = output.take();
      if (!tape && !output.over()) {
        output.wait(wait_for);
        tape = output.take();
      }
      park_if_exiting();
      return tape;
    });
    if (got) {
      output.give_back(events_.add(std::move(*got)));
    } else if (output.over()) {
      if (PyExpected<void> ended = thread_ended(); !ended) {
        return ended;
      }
    }
  } else {
    const microseconds nap_for =
        std::min(end_backoff_, std::chrono::ceil<microseconds>(std::max(left, Clock::duration::zero())));
    const int wait_for = milliseconds_within(left, signal_tick);
    const AgentEnd end = without_lock([&]() noexcept {
      AgentEnd found = process.try_reap();
      if (!found.ended) {
        if (!process.wait_for_end(wait_for)) {
          nap(nap_for);
        }
        found = process.try_reap();
      }
      park_if_exiting();
      return found;
    });
    end_backoff_ = std::min(end_backoff_ * 2, longest_nap);
    if (end.ended) {
      agent_end_ = end;
      phase_ = Phase::over;
    }
  }
  if (PyErr_CheckSignals() < 0) {
    return ModuleError::fetch_pending();
  }
  return {};
}

void AgentStream::stop_and_wait() {
  events_.drop_events();
  buffer_.reset();
  phase_ = Phase::over;
  agent_end_.reset();
  if (!process_ || process_->reaped()) {
    drop_output();
    return;
  }
  process_->terminate();
  const auto grace = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(request_.grace));
  const Clock::time_point until = process_->terminated_at().value_or(Clock::now()) + grace;
  AgentProcess& process = *process_;
  OutputThreads* const output = output_.get();
  without_lock([&]() noexcept {
    if (output != nullptr) {
      output->stop();
    }
    microseconds backoff = first_end_nap;
    while (!process.leader_ended()) {
      const Clock::time_point now = Clock::now();
      if (now >= until) {
        break;
      }
      nap(std::min(backoff, std::chrono::ceil<microseconds>(until - now)));
      backoff = std::min(backoff * 2, longest_nap);
    }
    process.kill_and_reap();
    park_if_exiting();
  });
  drop_output();
}

PyExpected<PyRef> AgentStream::next() {
  const BusyScope scope(busy_);
  for (;;) {
    if (events_.has_event()) {
      return take_event();
    }
    if (phase_ == Phase::over) {
      settle();
      if (failure_) {
        ModuleError failure = std::move(*failure_);
        failure_.reset();
        return failure;
      }
      return PyRef();
    }
    if (phase_ == Phase::stopping) {
      stop_and_wait();
      continue;
    }
    if (std::optional<ModuleError> late = passed_deadline(Clock::now())) {
      stop_and_wait();
      return std::move(*late);
    }
    if (PyExpected<void> waited = wait_step(); !waited) {
      ModuleError error = std::move(waited).error();
      stop_and_wait();
      return error;
    }
  }
}

void AgentStream::close() {
  const BusyScope scope(busy_);
  if (phase_ != Phase::over) {
    stop_and_wait();
  }
  events_.drop_events();
  failure_.reset();
}

PyExpected<PyRef> AgentStream::result() const {
  if (ended_well_) {
    return PyRef::borrow(result_.get());
  }
  const bool running = phase_ != Phase::over || events_.has_event() || failure_.has_value() || agent_end_.has_value();
  return agent_error(running ? AgentError::stream_not_ended : AgentError::stream_no_result);
}

PyExpected<PyRef> AgentStream::next_ready(PyObject* wait, PyObject* end) {
  for (;;) {
    if (events_.has_event()) {
      PyExpected<PyRef> event = events_.take_event();
      if (!event) {
        kill();
      }
      return event;
    }
    if (phase_ == Phase::over || phase_ == Phase::stopping) {
      settle();
      if (failure_) {
        ModuleError failure = std::move(*failure_);
        failure_.reset();
        return failure;
      }
      return PyRef::borrow(end);
    }
    if (std::optional<ModuleError> late = passed_deadline(Clock::now())) {
      terminate();
      return std::move(*late);
    }
    if (phase_ == Phase::reading && !output_) {
      // Without waiting: the read and its lines are all the lock is held for.
      EventTape tape = events_.add(EventTape{});
      tape.clear();
      const InlineRead got = read_here(tape, -1);
      if (got.read.would_block) {
        return PyRef::borrow(wait);
      }
      if (PyExpected<void> taken = took_here(got, std::move(tape)); !taken) {
        kill();
        return std::move(taken).error();
      }
      continue;
    }
    if (phase_ == Phase::reading) {
      // Without waiting: taking a tape is all the lock is held for.
      std::optional<EventTape> got = output_->take();
      if (got) {
        output_->give_back(events_.add(std::move(*got)));
        continue;
      }
      if (!output_->over()) {
        return PyRef::borrow(wait);
      }
      if (PyExpected<void> ended = thread_ended(); !ended) {
        kill();
        return std::move(ended).error();
      }
      continue;
    }
    const AgentEnd ended = process_->try_reap();
    if (!ended.ended) {
      return PyRef::borrow(wait);
    }
    agent_end_ = ended;
    phase_ = Phase::over;
  }
}

int AgentStream::fileno() const noexcept {
  if (phase_ == Phase::reading) {
    return output_ ? output_->ready_descriptor() : process_->output();
  }
  return phase_ == Phase::awaiting_end ? process_->end_descriptor() : -1;
}

std::optional<double> AgentStream::seconds_to_deadline() const noexcept {
  const std::optional<Clock::time_point> deadline = nearest_deadline();
  if (!deadline) {
    return std::nullopt;
  }
  return std::max(0.0, std::chrono::duration<double>(*deadline - Clock::now()).count());
}

bool AgentStream::terminate() noexcept {
  if (!process_ || process_->reaped()) {
    return false;
  }
  process_->terminate();
  events_.drop_events();
  agent_end_.reset();
  phase_ = Phase::stopping;
  return true;
}

bool AgentStream::leader_ended() noexcept { return !process_ || process_->leader_ended(); }

double AgentStream::grace_left() const noexcept {
  if (!process_ || !process_->terminated_at()) {
    return request_.grace;
  }
  const double spent =
      std::chrono::duration<double>(Clock::now() - process_->terminated_at().value_or(Clock::now())).count();
  return std::max(0.0, request_.grace - spent);
}

void AgentStream::kill() noexcept {
  drop_output();
  if (process_) {
    process_->kill_and_reap();
  }
  events_.drop_events();
  buffer_.reset();
  agent_end_.reset();
  phase_ = Phase::over;
}

void AgentStream::interpreter_exiting() noexcept {
  exit_thread = pthread_self();
  exiting.store(true, std::memory_order_release);
}

void AgentStream::kill_at_exit() noexcept {
  if (!busy_) {
    close();
  } else if (process_) {
    process_->kill_group();
  }
}

}  // namespace vurda
