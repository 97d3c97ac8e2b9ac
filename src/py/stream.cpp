#include "py/stream.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "agent/stream_arguments.h"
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
  launch.pass_descriptors = std::move(request.pass_descriptors);
  std::unique_ptr<AgentStream> prepared(new AgentStream(nullptr, std::move(*events)));
  PendingStart pending{std::move(launch), request.limits, Descriptor(), std::move(request.record)};
  if (request.standard_error == ErrorRoute::descriptor) {
    // The start may come later, on another thread: a copy of the caller's
    // descriptor, so that closing it meanwhile cannot send the agent's
    // standard error to whatever takes its number. One that is not open is
    // left for the start to refuse.
    pending.error_copy = Descriptor(::fcntl(request.error_descriptor, F_DUPFD_CLOEXEC, 3));
    pending.launch.error_descriptor =
        pending.error_copy.is_open() ? pending.error_copy.get() : request.error_descriptor;
  }
  prepared->pending_.emplace(std::move(pending));
  return prepared;
}

void AgentStream::launch() {
  if (!pending_) {
    return;
  }
  const PendingStart pending = std::move(*pending_);
  pending_.reset();
  std::unique_ptr<StreamMachine> started;
  std::optional<Failure> failed;
  without_lock(
      [&]() noexcept {
        try {
          Expected<std::unique_ptr<StreamMachine>> machine =
              StreamMachine::start(pending.launch, pending.limits, pending.record);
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
}

AgentStream::AgentStream(std::unique_ptr<StreamMachine> machine, EventObjects events) noexcept
    : machine_(std::move(machine)), events_(std::move(events)), owner_(this_process()) {}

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
    if (end.error_number != 0) {
      failure_.emplace(std::move(*failure));  // the wait failed: no fault of the agent's
      return;
    }
    failure_.emplace(agent_failure(std::move(*failure), machine_->returncode(), machine_->captured_errors()));
    return;
  }
  ended_well_ = true;
  result_ = events_.take_result();
}

std::optional<PyExpected<PyRef>> AgentStream::ready() {
  if (events_.has_event()) {
    PyExpected<PyRef> event = events_.take_event();
    if (!event) {
      // The stop comes first; the error is given once it is done.
      fail(std::move(event).error());
      return std::nullopt;
    }
    return event;
  }
  if (machine_ && !machine_->over()) {
    return std::nullopt;
  }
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
      fail(ModuleError(std::move(step.failure)));
      break;
    case StreamStep::Kind::wait:
    case StreamStep::Kind::over:
      break;
  }
}

StreamStep AgentStream::step_without_lock() {
  StreamMachine& machine = *machine_;
  return without_lock(
      [&]() noexcept {
        StreamStep step = machine.step(Clock::now());
        if (step.kind == StreamStep::Kind::wait) {
          wait_for(step.wait, signal_tick);
          step = machine.step(Clock::now());
        }
        return step;
      },
      // Interpreter exit came meanwhile: this thread stops its agent the
      // same way, then parks.
      [&]() noexcept { machine.stop_here(); });
}

PyExpected<PyRef> AgentStream::next() {
  launch();
  for (;;) {
    if (std::optional<PyExpected<PyRef>> got = ready()) {
      return std::move(*got);
    }
    take(step_without_lock());
    // A stop under way is not interrupted: the error that began it is the one raised.
    if (!machine_->stopping() && PyErr_CheckSignals() < 0) {
      fail(ModuleError::fetch_pending());
    }
  }
}

void AgentStream::close() {
  pending_.reset();
  if (machine_ && !machine_->over()) {
    agent_end_.reset();
    machine_->begin_stop();
    while (!machine_->over()) {
      (void)step_without_lock();
    }
  }
  events_.drop_events();
  failure_.reset();
}

PyExpected<PyRef> AgentStream::result() const {
  if (ended_well_) {
    return PyRef::borrow(result_.get());
  }
  const bool running = pending_.has_value() || (machine_ && !machine_->over()) || events_.has_event() ||
                       failure_.has_value() || agent_end_.has_value();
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
    StreamStep step = machine_->step(Clock::now());
    if (step.kind == StreamStep::Kind::wait) {
      wait_ = step.wait;
      return PyRef::borrow(wait);
    }
    take(std::move(step));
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

void AgentStream::begin_stop() noexcept {
  pending_.reset();
  events_.drop_events();
  failure_.reset();
  if (machine_ && !machine_->over()) {
    agent_end_.reset();
    machine_->begin_stop();
  }
}

void AgentStream::stop_in_background(bool kill_now, bool at_exit) noexcept {
  pending_.reset();
  events_.drop_events();
  failure_.reset();
  if (machine_ && !machine_->over()) {
    agent_end_.reset();
    machine_->stop_in_background(kill_now, at_exit);
  }
}

}  // namespace vurda
