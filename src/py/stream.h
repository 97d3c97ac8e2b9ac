// The prompt operation as a stream: each event as its line arrives.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/stream_machine.h"
#include "lib/this_process.h"
#include "process/launch.h"
#include "py/event_objects.h"
#include "py/module_error.h"
#include "py/py_ref.h"
#include "py/stream_log.h"

namespace vurda {

struct StreamRequest {
  std::string prompt;
  bool result_flag = true;           // json_result not false
  std::vector<std::string> options;  // the agent's own, before the prompt
  StreamLimits limits;
  std::optional<std::string> working_directory;
  std::optional<std::vector<std::string>> environment;
  ErrorRoute standard_error = ErrorRoute::inherit;
  int error_descriptor = -1;  // the caller's, for ErrorRoute::descriptor
  std::vector<int> pass_descriptors;
  std::optional<std::string> executable;   // none: VURDA_BIN, else "codex"
  std::shared_ptr<CassetteWriter> record;  // the cassette the run is recorded in, if any
  PyRef redactor;                          // redact='s function, applied on the caller's thread
};

// One agent run read as it goes, its state machine driven with the
// interpreter lock held, its events built as the tapes come. The events and
// the failures are run's: the same reader, lines, result rule and messages,
// failures decided once the agent has ended, exit status first. Two drivers:
// next() waits here with the lock released; an event loop calls next_ready()
// and waits on wait_set() itself.
class AgentStream {
 public:
  // Starts the agent; a start failure is kept and raised by the first next().
  [[nodiscard]] static PyExpected<std::unique_ptr<AgentStream>> start(StreamRequest request);
  // Fixes the launch now (the program, the environment, copies of the
  // descriptors); the agent starts at launch(), or at the first next() or
  // next_ready().
  [[nodiscard]] static PyExpected<std::unique_ptr<AgentStream>> prepare(StreamRequest request);
  // Starts the agent of a prepared stream with the lock released, so that
  // another thread can do it for an event loop; a start failure is kept and
  // raised by the first next(). Nothing once it has started or stopped.
  void launch();

  AgentStream(const AgentStream&) = delete;
  AgentStream& operator=(const AgentStream&) = delete;
  // Whatever is left to stop goes to the background stopper.
  ~AgentStream() = default;

  // The next event; empty once the stream is over. Waits with the lock
  // released. A signal handler that raises, a deadline or a failure to build
  // stops the agent (SIGTERM, `grace`, SIGKILL to its group, reaped) before
  // the error is returned.
  [[nodiscard]] PyExpected<PyRef> next();
  // Stops the agent if it still runs, waiting with the lock released; events
  // not yet taken are dropped and the stream is over.
  void close();
  // close() while another thread is inside the stream (iterating it): the
  // stop begins here and is waited for here; that thread's next() ends as
  // soon as it sees it, within a signal tick, without the events not yet taken.
  void close_from_another_thread();
  // The result once the stream has ended well.
  [[nodiscard]] PyExpected<PyRef> result() const;

  // Without waiting: an event, `wait` when the stream needs a wait on
  // wait_set() first, `end` once it is over; or its failure. A stop that has
  // begun is walked to its end the same way.
  [[nodiscard]] PyExpected<PyRef> next_ready(PyObject* wait, PyObject* end);
  // A new (descriptors, seconds or None) tuple: what the last `wait` was for.
  [[nodiscard]] PyExpected<PyRef> wait_set() const;
  // Whether a stop is under way.
  [[nodiscard]] bool stopping() const noexcept { return machine_ && machine_->stopping(); }
  // Begins the stop; events not yet taken are dropped, and the failure too
  // unless its own stop is under way. next_ready() walks it. `why` is for the
  // log: a text that lives as long as the process.
  void begin_stop(const char* why) noexcept;
  // Hands the stop to the background stopper (SIGKILL at once when
  // `kill_now`); the stream is over. Never waits.
  void stop_in_background(const char* why, bool kill_now, bool at_exit = false) noexcept;

  // The facts below answer from any thread, also while another steps the machine.
  // The agent's id while it runs: none before a start that failed, nor once
  // it is reaped, so that it never names another process.
  [[nodiscard]] std::optional<pid_t> pid() const noexcept;
  // Once the agent has ended and been reaped: its exit code, or minus the signal's number.
  [[nodiscard]] std::optional<int> returncode() const noexcept;
  // The bytes of its standard error kept so far when captured, else nothing.
  [[nodiscard]] std::optional<std::string> captured_errors() const;

  // Whether a thread is inside a call to it.
  [[nodiscard]] bool busy() const noexcept { return busy_; }
  void set_busy(bool busy) noexcept { busy_ = busy; }
  // Whether this process started it, not a forked child.
  [[nodiscard]] bool in_owner() const noexcept { return this_process() == owner_; }
  // The seconds the stop may wait for the agent, for how long exit waits.
  [[nodiscard]] double grace() const noexcept { return machine_ ? machine_->grace() : 0.0; }

 private:
  AgentStream(std::unique_ptr<StreamMachine> machine, EventObjects events) noexcept;

  // What is there without a step: an event, the end (an empty reference) or
  // the failure; none when a step is needed.
  [[nodiscard]] std::optional<PyExpected<PyRef>> ready();
  // Takes what a step gave, other than a wait.
  void take(StreamStep step);
  void fail(ModuleError error) noexcept;
  // Logs the stop's beginning, the first time only.
  void note_stop(const char* why, bool kill_now = false) noexcept;
  // Logs the end of a stop that was waited for.
  void note_stop_done() noexcept;
  void settle();
  // Writes what the recording holds, through redact='s function, on this thread.
  void drain_record();
  // One step, and a wait when it needs one, with the lock released.
  [[nodiscard]] StreamStep step_without_lock();
  // The machine's lock, taken with the interpreter's released if it is not free at once.
  [[nodiscard]] std::unique_lock<std::mutex> lock_machine() const noexcept;
  // What a close from another thread leaves this thread to do: drop what it
  // holds, so that its next() ends.
  void see_close_from_elsewhere() noexcept;

  struct PendingStart {
    LaunchPlan plan;
    StreamLimits limits;
    std::shared_ptr<CassetteWriter> record;
  };

  std::optional<PendingStart> pending_;     // a prepared stream's, until launch()
  std::unique_ptr<StreamMachine> machine_;  // none before launch() and when the start failed
  EventObjects events_;
  PyRef result_;
  std::shared_ptr<CassetteWriter> record_;  // with redactor_ only
  PyRef redactor_;
  bool ended_well_ = false;
  std::optional<ModuleError> failure_;  // raised once, after the events not yet taken, once the stop is done
  std::optional<AgentEnd> agent_end_;   // until the events are all taken and it is settled
  WaitSet wait_;
  pid_t owner_;
  bool busy_ = false;
  // Over the machine: the thread that steps it holds it for each step (never
  // while it waits, and never while it wants the interpreter's lock); any
  // other thread takes it to read the facts or to begin the stop.
  mutable std::mutex machine_mutex_;
  std::atomic<bool> closed_elsewhere_{false};
  StreamLog log_;
  std::string log_program_;    // with the log on
  std::string log_directory_;  // likewise
  std::size_t events_given_ = 0;
  const char* stop_why_ = nullptr;  // a stop begun and not yet logged as done
};

}  // namespace vurda
