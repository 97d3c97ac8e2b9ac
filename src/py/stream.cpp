#include "py/stream.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "agent/stream_arguments.h"
#include "lib/descriptor.h"
#include "messages/messages.h"
#include "py/agent_error.h"
#include "py/without_lock.h"

namespace vurda {
namespace {

using Clock = StreamMachine::Clock;

// The longest a wait goes without a look at the signal handlers: a signal
// that landed on another thread interrupts no wait here.
constexpr auto signal_tick = std::chrono::milliseconds(100);

}  // namespace

PyExpected<std::unique_ptr<AgentStream>> AgentStream::start(StreamRequest request) {
  PyExpected<std::unique_ptr<AgentStream>> stream = prepare(std::move(request));
  if (stream) {
    (*stream)->launch();
  }
  return stream;
}

PyExpected<std::unique_ptr<AgentStream>> AgentStream::prepare(StreamRequest request) {
  PyExpected<EventObjects> events = EventObjects::make();
  if (!events) {
    return std::move(events).error();
  }
  AgentLaunch launch;
  launch.arguments = stream_arguments(request.result_flag, request.options, request.prompt);
  launch.working_directory = std::move(request.working_directory);
  launch.environment = std::move(request.environment);
  launch.standard_error = request.standard_error;
  launch.error_descriptor = request.error_descriptor;
  launch.pass_descriptors = std::move(request.pass_descriptors);
  launch.executable = std::move(request.executable);
  std::unique_ptr<AgentStream> prepared(new AgentStream(nullptr, std::move(*events)));
  // Here, with the lock held: the start may come later, on another thread,
  // and another thread may change the environment or close a descriptor meanwhile.
  if (request.redactor) {
    prepared->record_ = request.record;
    prepared->redactor_ = std::move(request.redactor);
  }
  PendingStart& pending =
      prepared->pending_.emplace(PendingStart{fix_launch(launch), request.limits, std::move(request.record)});
  prepared->log_ = StreamLog::at_call();
  if (prepared->log_.on()) {
    prepared->log_program_ = pending.plan.program_path;
    if (const std::optional<std::string>& directory = pending.plan.working_directory) {
      prepared->log_directory_ = *directory;
    } else {
      std::array<char, 4096> here{};
      prepared->log_directory_ = ::getcwd(here.data(), here.size()) != nullptr ? here.data() : "?";
    }
  }
  return prepared;
}

void AgentStream::launch() {
  if (!pending_ || closed_elsewhere_.load(std::memory_order_acquire)) {
    return;
  }
  PendingStart pending = std::move(*pending_);
  pending_.reset();
  std::unique_ptr<StreamMachine> started;
  std::optional<Failure> failed;
  without_lock(
      [&]() noexcept {
        try {
          Expected<std::unique_ptr<StreamMachine>> machine =
              StreamMachine::start(std::move(pending.plan), pending.limits, pending.record);
          if (machine) {
            started = std::move(*machine);
          } else {
            failed.emplace(std::move(machine).error());
          }
        } catch (...) {  // only making room can fail
          failed.emplace(Failure::out_of_memory());
        }
      },
      // Interpreter exit came meanwhile: the agent just started is stopped
      // here, as a stream waited in is.
      [&]() noexcept {
        if (started) {
          started->stop_here();
        }
      });
  if (failed) {
    failure_.emplace(std::move(*failed));
    return;
  }
  machine_ = std::move(started);
  if (log_.on()) {
    log_.started(machine_->pid().value_or(0), log_program_, log_directory_);
  }
}

void AgentStream::note_stop_done() noexcept {
  if (stop_why_ != nullptr) {
    if (log_.on()) {
      log_.stopped(stop_why_, machine_ ? machine_->returncode() : std::nullopt);
    }
    stop_why_ = nullptr;
  }
}

void AgentStream::note_stop(const char* why, bool kill_now) noexcept {
  if (stop_why_ != nullptr || !machine_ || machine_->over() || machine_->stopping()) {
    return;
  }
  stop_why_ = why;
  if (log_.on()) {
    log_.stopping(why, grace(), kill_now);
  }
}

AgentStream::AgentStream(std::unique_ptr<StreamMachine> machine, EventObjects events) noexcept
    : machine_(std::move(machine)), events_(std::move(events)), owner_(this_process()) {}

// An end already noted is cleared, so that settle() cannot replace this error with a verdict drawn
// from it. The caller gets the error only when ready() finds the machine over.
void AgentStream::fail(ModuleError error) noexcept {
  events_.drop_events();
  agent_end_.reset();
  failure_.emplace(std::move(error));
  if (machine_) {
    machine_->begin_stop();
  }
}

void AgentStream::settle() {
  if (!agent_end_) {
    return;
  }
  const AgentEnd end = *agent_end_;
  agent_end_.reset();
  if (std::optional<Failure> failure = end_failure(end, events_.invalid_utf8(), events_.has_result())) {
    // With no result, the lines that did not read as JSON may say why.
    const bool no_result = (end.status_lost || end.status == 0) && !events_.invalid_utf8() && !events_.has_result();
    failure_.emplace(agent_failure(std::move(*failure), machine_->returncode(), machine_->captured_errors(),
                                   no_result ? std::optional<std::string>(events_.skipped_lines()) : std::nullopt));
    return;
  }
  ended_well_ = true;
  result_ = events_.take_result();
  if (log_.on()) {
    log_.ended(machine_->returncode(), events_given_);
  }
}

std::optional<PyExpected<PyRef>> AgentStream::ready() {
  if (events_.has_event()) {
    PyExpected<PyRef> event = events_.take_event();
    if (!event) {
      // The stop comes first; the error is given once it is done.
      note_stop("an event could not be built");
      fail(std::move(event).error());
      return std::nullopt;
    }
    ++events_given_;
    return event;
  }
  if (machine_ && !machine_->over()) {
    return std::nullopt;
  }
  note_stop_done();
  settle();
  if (failure_) {
    ModuleError failure = std::move(*failure_);
    failure_.reset();
    return PyExpected<PyRef>(std::move(failure));
  }
  return PyExpected<PyRef>(PyRef());
}

void AgentStream::take(StreamStep step) {
  switch (step.kind) {
    case StreamStep::Kind::tape:
      machine_->give_back(events_.add(std::move(step.tape)));
      break;
    case StreamStep::Kind::ended:
      agent_end_ = step.end;
      break;
    case StreamStep::Kind::failure:
      // The machine began the stop: logged here, as begun.
      if (stop_why_ == nullptr) {
        stop_why_ = step.why != nullptr ? step.why : "failure";
        if (log_.on()) {
          log_.stopping(stop_why_, grace(), false);
        }
      }
      fail(ModuleError(std::move(step.failure)));
      break;
    case StreamStep::Kind::wait:
    case StreamStep::Kind::over:
      break;
  }
}

std::unique_lock<std::mutex> AgentStream::lock_machine() const noexcept {
  std::unique_lock lock(machine_mutex_, std::try_to_lock);
  while (!lock.owns_lock()) {
    // Waited for without the interpreter's lock, and let go of before that
    // is taken back: whoever holds the machine never waits for the
    // interpreter's lock, so that a thread holding it may take the machine.
    without_lock([this]() noexcept { const std::lock_guard wait(machine_mutex_); }, []() noexcept {});
    (void)lock.try_lock();
  }
  return lock;
}

std::optional<pid_t> AgentStream::pid() const noexcept {
  const std::unique_lock lock = lock_machine();
  return machine_ ? machine_->pid() : std::nullopt;
}

std::optional<int> AgentStream::returncode() const noexcept {
  const std::unique_lock lock = lock_machine();
  return machine_ ? machine_->returncode() : std::nullopt;
}

std::optional<std::string> AgentStream::captured_errors() const {
  const std::unique_lock lock = lock_machine();
  return machine_ ? machine_->captured_errors() : std::nullopt;
}

void AgentStream::drain_record() {
  if (!redactor_) {
    return;
  }
  // Held here: the function may drop the stream's own reference to it.
  const PyRef held = PyRef::borrow(redactor_.get());
  PyObject* function = held.get();
  record_->drain([function](std::string_view line) -> std::optional<std::string> {
    PyRef given = PyRef::steal(PyBytes_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size())));
    PyRef kept = given ? PyRef::steal(PyObject_CallFunctionObjArgs(function, given.get(), nullptr)) : PyRef();
    if (kept && PyBytes_Check(kept.get()) == 0) {
      PyErr_SetString(PyExc_TypeError, "redact's function must return bytes");
      kept = PyRef();
    }
    if (!kept) {
      // The stream goes on; the recording ends here, the interaction incomplete.
      PyErr_WriteUnraisable(function);
      return std::nullopt;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(kept.get(), &data, &size) < 0) {
      PyErr_WriteUnraisable(function);
      return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
  });
}

StreamStep AgentStream::step_without_lock() {
  StreamMachine& machine = *machine_;
  std::mutex& guard = machine_mutex_;
  return without_lock(
      [&]() noexcept {
        std::unique_lock lock(guard);
        StreamStep step = machine.step(Clock::now());
        if (step.kind == StreamStep::Kind::wait) {
          lock.unlock();
          wait_for(step.wait, signal_tick);
          lock.lock();
          step = machine.step(Clock::now());
        }
        return step;
      },
      // Interpreter exit came meanwhile: this thread stops its agent the
      // same way, then parks.
      [&]() noexcept {
        const std::lock_guard lock(guard);
        machine.stop_here();
      });
}

void AgentStream::see_close_from_elsewhere() noexcept {
  if (closed_elsewhere_.load(std::memory_order_acquire)) {
    events_.drop_events();
    failure_.reset();
    agent_end_.reset();
  }
}

PyExpected<PyRef> AgentStream::next() {
  launch();
  for (;;) {
    if (std::optional<PyExpected<PyRef>> got = ready()) {
      return std::move(*got);
    }
    take(step_without_lock());
    drain_record();
    see_close_from_elsewhere();
    // A stop under way is not interrupted: the error that began it is the one raised.
    if (!machine_->stopping() && PyErr_CheckSignals() < 0) {
      ModuleError raised = ModuleError::fetch_pending();
      note_stop("a signal handler raised");
      fail(std::move(raised));
    }
  }
}

void AgentStream::close() {
  pending_.reset();
  if (machine_ && !machine_->over()) {
    agent_end_.reset();
    note_stop("close");
    {
      const std::unique_lock lock = lock_machine();
      machine_->begin_stop();
    }
    while (!machine_->over()) {
      (void)step_without_lock();
    }
    drain_record();
    note_stop_done();
  }
  events_.drop_events();
  failure_.reset();
}

void AgentStream::close_from_another_thread() {
  closed_elsewhere_.store(true, std::memory_order_release);
  if (!machine_) {
    return;  // not started yet: the iterating thread starts nothing more
  }
  std::shared_ptr<StopTicket> ticket;
  note_stop("close from another thread");
  {
    const std::unique_lock lock = lock_machine();
    machine_->begin_stop();
    ticket = machine_->stop_ticket();
  }
  if (!ticket) {
    return;  // over already, or a stop nobody can wait for
  }
  // A descriptor of this thread's own: the iterating thread closes the
  // ticket's when it takes the end, perhaps while this one still waits.
  const Descriptor done_signal = ticket->watch_elsewhere();
  without_lock(
      [&]() noexcept {
        while (!ticket->done()) {
          WaitSet wait;
          wait.watch(done_signal.get());
          wait_for(wait, signal_tick);
        }
      },
      []() noexcept {});
}

PyExpected<PyRef> AgentStream::result() const {
  bool machine_runs = false;
  if (machine_) {
    // Taken first: a wait for it lets the iterating thread run, and settle.
    const std::unique_lock lock = lock_machine();
    machine_runs = !machine_->over();
  }
  if (ended_well_) {
    return PyRef::borrow(result_.get());
  }
  // A thread inside the stream may hold what a step gave and not have taken it yet.
  const bool running = busy_ || pending_.has_value() || machine_runs || events_.has_event() || failure_.has_value() ||
                       agent_end_.has_value();
  return agent_error(running ? AgentError::stream_not_ended : AgentError::stream_no_result);
}

PyExpected<PyRef> AgentStream::next_ready(PyObject* wait, PyObject* end) {
  launch();
  for (;;) {
    if (std::optional<PyExpected<PyRef>> got = ready()) {
      if (*got && !**got) {
        return PyRef::borrow(end);
      }
      return std::move(*got);
    }
    StreamStep step;
    {
      const std::unique_lock lock = lock_machine();
      step = machine_->step(Clock::now());
    }
    if (step.kind == StreamStep::Kind::wait) {
      wait_ = step.wait;
      return PyRef::borrow(wait);
    }
    take(std::move(step));
    drain_record();
    see_close_from_elsewhere();
  }
}

PyExpected<PyRef> AgentStream::wait_set() const {
  PyRef descriptors = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(wait_.count)));
  if (!descriptors) {
    return ModuleError::fetch_pending();
  }
  for (std::size_t at = 0; at < wait_.count; ++at) {
    PyObject* number = PyLong_FromLong(wait_.descriptors[at]);
    if (number == nullptr) {
      return ModuleError::fetch_pending();
    }
    PyTuple_SetItem(descriptors.get(), static_cast<Py_ssize_t>(at), number);  // steals it
  }
  PyRef seconds = PyRef::borrow(Py_None);
  if (wait_.until) {
    // The time left is worked out at the call and is never negative: a deadline 250 ms ahead gives
    // 0.25, one already past gives 0.0.
    seconds = PyRef::steal(
        PyFloat_FromDouble(std::max(0.0, std::chrono::duration<double>(*wait_.until - Clock::now()).count())));
    if (!seconds) {
      return ModuleError::fetch_pending();
    }
  }
  PyRef pair = PyRef::steal(PyTuple_Pack(2, descriptors.get(), seconds.get()));
  if (!pair) {
    return ModuleError::fetch_pending();
  }
  return pair;
}

void AgentStream::begin_stop(const char* why) noexcept {
  note_stop(why);
  pending_.reset();
  events_.drop_events();
  // A failure whose stop is under way (a deadline) is still given once that
  // stop is done: the task that waited for events learns why they ended.
  if (!(machine_ && machine_->stopping())) {
    failure_.reset();
  }
  if (machine_ && !machine_->over()) {
    agent_end_.reset();
    const std::unique_lock lock = lock_machine();
    machine_->begin_stop();
  }
}

void AgentStream::stop_in_background(const char* why, bool kill_now, bool at_exit) noexcept {
  note_stop(why, kill_now);
  pending_.reset();
  events_.drop_events();
  failure_.reset();
  if (machine_ && !machine_->over()) {
    agent_end_.reset();
    // Another thread may be reading a property, even at a kill.
    const std::unique_lock lock = lock_machine();
    machine_->stop_in_background(kill_now, at_exit);
  }
}

}  // namespace vurda
