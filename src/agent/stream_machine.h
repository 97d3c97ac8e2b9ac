// One agent run read as it goes, as steps that never wait: the state machine
// that both the blocking and the asyncio driver of a stream walk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/expected.h"
#include "lib/failure.h"
#include "lib/this_process.h"
#include "lib/wait_set.h"
#include "output/event_tapes.h"
#include "output/stream_output.h"
#include "process/agent_process.h"
#include "process/launch_plan.h"
#include "process/stopper.h"

namespace vurda {

struct StreamLimits {
  std::optional<double> timeout;       // seconds for the whole run
  std::optional<double> idle_timeout;  // seconds without output
  double grace = 5.0;                  // seconds between SIGTERM and SIGKILL
  // Once the leader has ended by itself, what is left of its group is
  // stopped (SIGTERM, the grace or the output's end, SIGKILL) unless this is set.
  bool leave_group = false;
};

// What one step gave.
struct StreamStep {
  enum class Kind : std::uint8_t {
    tape,     // lines recorded: build their events, then give the tape back
    wait,     // nothing yet: wait on `wait`, then step again
    ended,    // the agent ended by itself and was reaped: `end`
    failure,  // a deadline passed or the reading failed: the stop has begun
    over,     // nothing more: the stream ended, or its stop is done
  };
  Kind kind = Kind::over;
  EventTape tape;
  WaitSet wait;
  AgentEnd end;
  Failure failure;
  const char* why = nullptr;  // a failure's: what stopped the agent ("timeout", ...)
};

// The phases are: reading the output, awaiting the agent's end, stopping it,
// over. Every stop, whoever asks for it, is the stopper's (stopper.h): the
// stopping phase only waits for its ticket. Nothing here touches the interpreter, so a step may be taken with
// its lock released; steps of one machine are taken one at a time.
class StreamMachine {
 public:
  using Clock = AgentProcess::Clock;

  // Starts the agent, its group given to the keeper with the stream's grace:
  // it is stopped the same way when the host dies. With `record`, the run is
  // recorded there as it is read: its output, its captured standard error, its end.
  [[nodiscard]] static Expected<std::unique_ptr<StreamMachine>> start(LaunchPlan plan, StreamLimits limits,
                                                                      std::shared_ptr<CassetteWriter> record = nullptr);
  [[nodiscard]] static Expected<std::unique_ptr<StreamMachine>> start(const AgentLaunch& launch, StreamLimits limits) {
    return start(fix_launch(launch), limits);
  }

  StreamMachine(const StreamMachine&) = delete;
  StreamMachine& operator=(const StreamMachine&) = delete;
  // Whatever is left to stop goes to the background stopper.
  ~StreamMachine();

  // One step, without waiting. `now` is the clock's reading for the deadlines.
  [[nodiscard]] StreamStep step(Clock::time_point now) noexcept;
  // A tape whose events are built, for its room to serve again.
  void give_back(EventTape tape) noexcept;

  // Begins the stop: SIGTERM to the leader and its group, the grace from
  // now, the rest on the stopper. Steps then wait for it and give `over`.
  void begin_stop() noexcept;
  // The stop left to the stopper, nobody waiting for it; SIGKILL at once when
  // `kill_now`, else at the grace's end. The machine is over.
  // `at_exit` leaves the descriptors open for the process's end.
  void stop_in_background(bool kill_now, bool at_exit = false) noexcept;
  // The whole stop, waiting here for it.
  void stop_here() noexcept;

  [[nodiscard]] bool over() const noexcept { return phase_ == Phase::over; }
  // The stop under way, for another thread to wait for; none without one.
  [[nodiscard]] std::shared_ptr<StopTicket> stop_ticket() const noexcept {
    return phase_ == Phase::stopping ? ticket_ : nullptr;
  }
  // The seconds a stop waits between SIGTERM and SIGKILL, as long as the clock holds.
  [[nodiscard]] double grace() const noexcept;
  [[nodiscard]] bool stopping() const noexcept { return phase_ == Phase::stopping; }
  // Whether this process started the agent, not a forked child of it.
  [[nodiscard]] bool in_owner() const noexcept { return this_process() == owner_; }

  // The agent's id until it is reaped (or its stop handed to the stopper).
  [[nodiscard]] std::optional<pid_t> pid() const noexcept;
  // Once reaped here: the exit code, or minus the signal's number.
  [[nodiscard]] std::optional<int> returncode() const noexcept;
  // With its standard error captured: the bytes kept so far; else nothing.
  [[nodiscard]] std::optional<std::string> captured_errors() const;

 private:
  enum class Phase : std::uint8_t { reading, awaiting_end, stopping, over };

  explicit StreamMachine(StreamLimits limits);

  [[nodiscard]] StreamStep read_step(Clock::time_point now) noexcept;
  [[nodiscard]] StreamStep end_step(Clock::time_point now) noexcept;
  [[nodiscard]] StreamStep stop_step(Clock::time_point now) noexcept;
  // Which way the timeout counts: it bounds the agent's run, so the leader's
  // end stops it, unless the output is still held open after that end.
  enum class Deadlines : std::uint8_t { agent_runs, output_held };
  [[nodiscard]] std::optional<Failure> passed_deadline(Clock::time_point now, Deadlines which);
  // The failure step of a deadline that passed, its stop begun.
  [[nodiscard]] std::optional<StreamStep> deadline_step(Clock::time_point now,
                                                        Deadlines which = Deadlines::agent_runs) noexcept;
  [[nodiscard]] std::optional<Clock::time_point> nearest_deadline() const noexcept;
  [[nodiscard]] Clock::time_point last_output() const noexcept;
  // Waits for the leader's end: its descriptor, where the system has one,
  // else naps that grow.
  void watch_end(WaitSet& wait, Clock::time_point now) noexcept;
  [[nodiscard]] Clock::time_point kill_at(Clock::time_point now) const noexcept;
  // The process and output handed to the stopper, with a ticket to wait on
  // when one can be made.
  void hand_to_stopper(Clock::time_point kill_time, bool leader_ended, bool at_exit) noexcept;
  // What the ticket of a stop that is done tells.
  void take_ticket() noexcept;
  // The leader ended by itself while its output is still open: what is left
  // of its group is stopped.
  void stop_leftovers(Clock::time_point now) noexcept;
  // The captured standard error read as far as it goes now, so that the
  // agent never waits on a full error pipe; and once the agent is reaped,
  // read the last time and closed.
  void drain_errors() noexcept;
  void finish_errors() noexcept;
  // The recorded run's end, once its status is known; `stopped` when the host stopped it.
  void record_end(bool stopped) noexcept;

  std::unique_ptr<AgentProcess> process_;
  std::shared_ptr<CassetteWriter> record_;
  std::unique_ptr<StreamOutput> output_;  // none once the output has ended
  std::shared_ptr<StopTicket> ticket_;    // the stop under way, or the leftovers'
  std::optional<int> returncode_;         // once the process is the stopper's
  StreamLimits limits_;
  pid_t owner_;
  // Read by another thread that waits for a stop; changed by steps only.
  std::atomic<Phase> phase_{Phase::reading};
  Clock::time_point started_;
  Clock::time_point last_output_;
  std::chrono::microseconds end_backoff_{0};
  bool threads_refused_ = false;                   // they failed to start once: reading stays here
  std::optional<std::string> handed_over_errors_;  // captured_errors() once the process is the stopper's
};

// Once the agent has ended and every event is taken, what makes the run fail,
// in run's order: the wait, the exit status, the output's UTF-8, the result.
[[nodiscard]] std::optional<Failure> end_failure(const AgentEnd& end, const std::optional<std::string>& invalid_utf8,
                                                 bool has_result);

// A number of seconds as the caller would write it: 600, 0.5, 1e20.
[[nodiscard]] std::string seconds_text(double seconds);

}  // namespace vurda
