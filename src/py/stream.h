// The prompt operation as a stream: each event as its line arrives.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_process.h"
#include "py/event_objects.h"
#include "agent/output_threads.h"
#include "py/module_error.h"
#include "py/py_ref.h"

namespace vurda {

// One read of the output done by the caller's thread, its lines recorded.
struct InlineRead {
  OutputRead read;
  bool out_of_memory;
};

struct StreamRequest {
  std::string prompt;
  bool result_flag = true;             // json_result not false
  std::optional<double> timeout;       // seconds for the whole run
  std::optional<double> idle_timeout;  // seconds without output
  double grace = 5.0;                  // seconds between SIGTERM and SIGKILL
  std::optional<std::string> working_directory;
  std::optional<std::vector<std::string>> environment;
};

// One agent run read as it goes. The events and the failures are run's: the
// same reader, lines, result rule and messages, failures decided once the
// agent has ended, exit status first. Every call is made with the
// interpreter lock held; the blocking ones release it while they wait and
// make no interpreter call meanwhile.
class AgentStream {
 public:
  using Clock = AgentProcess::Clock;

  // Starts the agent; a start failure is kept and raised by the first next().
  [[nodiscard]] static PyExpected<std::unique_ptr<AgentStream>> start(StreamRequest request);

  AgentStream(StreamRequest request, EventObjects events);
  AgentStream(const AgentStream&) = delete;
  AgentStream& operator=(const AgentStream&) = delete;
  ~AgentStream();

  // The next event; empty once the stream is over. Waits with the lock
  // released. A signal handler that raises, or a deadline, stops the agent
  // (SIGTERM, `grace`, SIGKILL to its group, reaped) before the error is returned.
  [[nodiscard]] PyExpected<PyRef> next();

  // Stops the agent if it still runs, waiting `grace` with the lock released;
  // events not yet taken are dropped and the stream is over.
  void close();

  // The result once the stream has ended well.
  [[nodiscard]] PyExpected<PyRef> result() const;

  // The steps that a caller with an event loop takes instead of waiting here:
  // `next_ready` gives an event, `wait` when nothing is there yet, `end` once
  // the stream is over; a deadline that passed begins the stop (SIGTERM) and
  // gives the TimeoutError, which the caller ends with kill() after the grace.
  [[nodiscard]] PyExpected<PyRef> next_ready(PyObject* wait, PyObject* end);
  // What to watch: the read end while output may come, then the descriptor
  // of the agent's end where the system has one; -1 when there is nothing.
  [[nodiscard]] int fileno() const noexcept;
  // Seconds to the nearest deadline, if there is one.
  [[nodiscard]] std::optional<double> seconds_to_deadline() const noexcept;
  // SIGTERM to the group; false when the agent was reaped already.
  bool terminate() noexcept;
  [[nodiscard]] bool leader_ended() noexcept;
  [[nodiscard]] double grace_left() const noexcept;
  // SIGKILL to the group, reaped; the stream is over.
  void kill() noexcept;

  // Whether a thread is inside a call that released the lock.
  [[nodiscard]] bool busy() const noexcept { return busy_; }
  // At interpreter exit: the stop of close(), or while another thread is
  // inside, SIGKILL to the group (that thread is parked, see below, and the
  // leader is left to the process's end).
  void kill_at_exit() noexcept;

  // From now on a thread that waits with the lock released, other than this
  // one, never takes it back but sleeps until the process ends: the
  // interpreter ends a daemon thread that takes the lock after finalising
  // began by unwinding its stack, which frames that cannot pass an exception
  // would turn into an abort.
  static void interpreter_exiting() noexcept;

 private:
  enum class Phase : std::uint8_t { reading, awaiting_end, stopping, over };

  void output_closed();
  void drop_output() noexcept;
  [[nodiscard]] PyExpected<void> thread_ended();
  // A read and its lines without the interpreter, waiting up to `wait_for`
  // milliseconds for output (not at all when negative); then, with it, what
  // the read gave.
  [[nodiscard]] InlineRead read_here(EventTape& tape, int wait_for) noexcept;
  [[nodiscard]] PyExpected<void> took_here(const InlineRead& got, EventTape tape);
  void settle();
  [[nodiscard]] std::optional<ModuleError> passed_deadline(Clock::time_point now) const;
  [[nodiscard]] std::optional<Clock::time_point> nearest_deadline() const noexcept;
  [[nodiscard]] Clock::time_point last_output() const noexcept;
  // Whether output that the agent wrote waits to be read or built.
  [[nodiscard]] bool output_waiting() const noexcept;
  [[nodiscard]] PyExpected<PyRef> take_event();
  void stop_and_wait();
  // One step of waiting with the lock released, then the signal handlers.
  [[nodiscard]] PyExpected<void> wait_step();

  StreamRequest request_;
  std::unique_ptr<AgentProcess> process_;  // none when the start failed
  // Until the output proves large, it is read and its lines recorded on the
  // caller's thread, with tapes_ and buffer_; then by output_, which takes
  // tapes_ over and is stopped before the output closes.
  EventTapes tapes_;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<OutputThreads> output_;
  EventObjects events_;
  PyRef result_;
  bool ended_well_ = false;
  std::optional<ModuleError> failure_;  // raised once, after the events not yet taken
  std::optional<AgentEnd> agent_end_;   // until the events are all taken and it is settled
  Phase phase_ = Phase::reading;
  Clock::time_point started_;
  Clock::time_point last_output_;
  std::chrono::microseconds end_backoff_{0};
  bool busy_ = false;
};

}  // namespace vurda
