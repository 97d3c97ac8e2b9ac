#include "agent/stream_machine.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <utility>

#include "json/decimal_digits.h"
#include "lib/pipe.h"
#include "messages/exit_status.h"
#include "messages/messages.h"
#include "process/launch.h"

namespace vurda {
namespace {

using std::chrono::microseconds;
using Clock = StreamMachine::Clock;

// Waits for the agent's end start short, since it mostly comes right after
// the end of its output, and grow to this.
constexpr microseconds first_end_nap{20};
constexpr microseconds longest_nap{10000};

// Limits beyond this many seconds are no limits: they would overflow the clock.
constexpr double longest_limit = 1e9;

// Nothing means that no deadline applies. A limit of 0.5 becomes half a second of clock ticks,
// while 1e9 and above, infinity included, count as unlimited.
std::optional<Clock::duration> limit_of(const std::optional<double>& seconds) noexcept {
  if (!seconds.has_value() || *seconds >= longest_limit) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

// A grace as long as a limit that is none waits as long as the clock allows.
double clamped_grace(double grace) noexcept { return std::min(grace, longest_limit); }

StreamStep step_of(StreamStep::Kind kind) {
  StreamStep step;
  step.kind = kind;
  return step;
}

StreamStep failure_step(Failure failure) {
  StreamStep step = step_of(StreamStep::Kind::failure);
  step.failure = std::move(failure);
  return step;
}

}  // namespace

// The digits are read as a fraction scaled by ten to the power of `point`: "15" with point 3 gives
// "150", "25" with point 1 gives "2.5", "5" with point -1 gives "0.05", and "15" with point -5
// gives "1.5e-6".
std::string seconds_text(double seconds) {
  // The shortest digits, so that no C library's formatting of doubles is needed.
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

std::optional<Failure> end_failure(const AgentEnd& end, const std::optional<std::string>& invalid_utf8,
                                   bool has_result) {
  // A status lost to another reaper is no failure: the output decides.
  if (!end.status_lost && end.status != 0) {
    return agent_error(AgentError::exit_failure, exit_status_text(end.status));
  }
  if (invalid_utf8.has_value()) {
    return agent_error(AgentError::invalid_utf8_output, *invalid_utf8);
  }
  if (!has_result) {
    return agent_error(AgentError::missing_result);
  }
  return std::nullopt;
}

Expected<std::unique_ptr<StreamMachine>> StreamMachine::start(LaunchPlan plan, StreamLimits limits,
                                                              std::shared_ptr<CassetteWriter> record) {
  plan.stop_if_host_dies =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(clamped_grace(limits.grace)));
  // Everything that takes room is made before the spawn: from the moment the
  // agent runs, it is owned.
  std::unique_ptr<StreamMachine> machine(new StreamMachine(limits));
  auto output = std::make_unique<OutputReadHere>(Descriptor(), machine->started_);
  Expected<std::unique_ptr<AgentProcess>> process = AgentProcess::start(plan);
  if (!process) {
    return std::move(process).error();
  }
  machine->process_ = std::move(*process);
  machine->started_ = Clock::now();
  machine->last_output_ = machine->started_;
  if (record) {
    record->begin(plan.arguments);
    if (record->redacts_on_caller()) {
      machine->threads_refused_ = true;  // every piece is read where the caller drains it
    } else {
      record->write_in_background();
    }
    machine->process_->record_errors_to(record);
    output->record_to(record);
    machine->record_ = std::move(record);
  }
  output->attach(machine->process_->take_output(), machine->started_);
  machine->output_ = std::move(output);
  return machine;
}

StreamMachine::StreamMachine(StreamLimits limits)
    : limits_(limits), owner_(this_process()), started_(Clock::now()), last_output_(started_) {}

StreamMachine::~StreamMachine() {
  // A stream dropped midway still gets its full grace, in the background.
  if (in_owner() && phase_ != Phase::over) {
    stop_in_background(false);
  }
}

// The member keeps the time across a change of reader and after the output is gone; while a reader
// exists, the later of the two times counts.
Clock::time_point StreamMachine::last_output() const noexcept {
  return output_ ? std::max(last_output_, output_->last_output()) : last_output_;
}

// With a timeout of 60 seconds, an idle limit of 10 and the last output at second 55, the idle end
// is 65 and the answer is 60. Nothing is returned when neither limit applies.
std::optional<Clock::time_point> StreamMachine::nearest_deadline() const noexcept {
  std::optional<Clock::time_point> nearest;
  if (const auto limit = limit_of(limits_.timeout)) {
    nearest = started_ + *limit;
  }
  if (const auto limit = limit_of(limits_.idle_timeout)) {
    const Clock::time_point idle_end = last_output() + *limit;
    nearest = nearest ? std::min(*nearest, idle_end) : idle_end;
  }
  return nearest;
}

std::optional<Failure> StreamMachine::passed_deadline(Clock::time_point now, Deadlines which) {
  // The timeout bounds the agent's run: once the leader has ended, the
  // caller's own pace cannot make it fire.
  if (const auto limit = limit_of(limits_.timeout);
      limit && now >= started_ + *limit && (which == Deadlines::output_held || (process_ && !process_->has_ended()))) {
    return agent_error(AgentError::ran_too_long, seconds_text(limits_.timeout.value_or(0)));
  }
  // Output that waits to be read was written: the silence was the caller's.
  if (const auto limit = limit_of(limits_.idle_timeout);
      limit && now >= last_output() + *limit && !(output_ && output_->waiting())) {
    return agent_error(AgentError::no_output_too_long, seconds_text(limits_.idle_timeout.value_or(0)));
  }
  return std::nullopt;
}

double StreamMachine::grace() const noexcept { return clamped_grace(limits_.grace); }

Clock::time_point StreamMachine::kill_at(Clock::time_point now) const noexcept {
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(grace()));
}

void StreamMachine::watch_end(WaitSet& wait, Clock::time_point now) noexcept {
  const int end = process_->end_descriptor();
  if (end >= 0) {
    wait.watch(end);
    return;
  }
  // Without a descriptor to watch, the end is polled: after 20 microseconds, then 40, 80 and so
  // on, up to 10 milliseconds from the tenth look on. Each phase that waits for the end resets the
  // backoff.
  wait.wake_by(now + end_backoff_);
  end_backoff_ = std::min(end_backoff_ * 2, longest_nap);
}

std::optional<pid_t> StreamMachine::pid() const noexcept { return process_ ? process_->pid() : std::nullopt; }

std::optional<int> StreamMachine::returncode() const noexcept {
  return process_ ? process_->returncode() : returncode_;
}

// After a handover the process is no longer here, so the copy made at that moment answers.
std::optional<std::string> StreamMachine::captured_errors() const {
  return process_ ? process_->captured_errors() : handed_over_errors_;
}

void StreamMachine::drain_errors() noexcept {
  if (process_ && process_->error_output() >= 0) {
    (void)process_->drain_errors();
  }
}

void StreamMachine::finish_errors() noexcept {
  drain_errors();
  if (process_) {
    process_->close_errors();
  }
}

StreamStep StreamMachine::step(Clock::time_point now) noexcept {
  if (phase_ != Phase::over) {
    drain_errors();
  }
  switch (phase_.load()) {
    case Phase::reading:
      return read_step(now);
    case Phase::awaiting_end:
      return end_step(now);
    case Phase::stopping:
      return stop_step(now);
    case Phase::over:
      break;
  }
  return step_of(StreamStep::Kind::over);
}

std::optional<StreamStep> StreamMachine::deadline_step(Clock::time_point now, Deadlines which) noexcept {
  std::optional<Failure> late;
  try {
    late = passed_deadline(now, which);
  } catch (...) {  // the message found no room
    late = Failure::out_of_memory();
  }
  if (!late) {
    return std::nullopt;
  }
  const std::optional<Clock::duration> timeout = limit_of(limits_.timeout);
  const bool idle = !timeout || now < started_ + *timeout;
  begin_stop();
  StreamStep failed = failure_step(std::move(*late));
  failed.why = idle ? "idle_timeout" : "timeout";
  return failed;
}

StreamStep StreamMachine::read_step(Clock::time_point now) noexcept {
  if (std::optional<StreamStep> late = deadline_step(now)) {
    return std::move(*late);
  }
  OutputTake got = output_->take();
  switch (got.kind) {
    case OutputTake::Kind::tape: {
      if (got.full && !threads_refused_) {
        if (auto* here = dynamic_cast<OutputReadHere*>(output_.get())) {
          std::unique_ptr<StreamOutput> threads;
          // One try: a start that failed once would fail again at each full read.
          threads_refused_ = here->start_threads(threads) != 0;
          if (!threads_refused_) {
            last_output_ = here->last_output();
            output_ = std::move(threads);
          }
        }
      }
      StreamStep recorded = step_of(StreamStep::Kind::tape);
      recorded.tape = std::move(got.tape);
      return recorded;
    }
    case OutputTake::Kind::nothing: {
      StreamStep waiting = step_of(StreamStep::Kind::wait);
      waiting.wait.watch(output_->descriptor());
      waiting.wait.until = nearest_deadline();
      if (process_) {
        waiting.wait.watch(process_->error_output());
        if (!output_->waiting() && process_->has_ended()) {
          // All it wrote is read, yet its output is held open.
          if (!limits_.leave_group) {
            stop_leftovers(now);
          } else if (std::optional<StreamStep> late = deadline_step(now, Deadlines::output_held)) {
            return std::move(*late);
          }
        } else if (!limits_.leave_group) {
          waiting.wait.watch(process_->end_descriptor());  // where there is none, the next wake looks
        }
      }
      return waiting;
    }
    case OutputTake::Kind::end:
      // The end of the output is output too, taken now: silence from here on
      // is the agent's own only if it still runs.
      last_output_ = now;
      output_.reset();  // its threads have ended, or it has none
      phase_ = Phase::awaiting_end;
      end_backoff_ = first_end_nap;
      if (ticket_) {
        ticket_->hurry();  // what held the output has let go of it
      }
      return end_step(now);
    case OutputTake::Kind::failure:
      break;
  }
  begin_stop();
  StreamStep failed = failure_step(std::move(got.failure));
  failed.why = "output failure";
  return failed;
}

void StreamMachine::stop_leftovers(Clock::time_point now) noexcept { hand_to_stopper(kill_at(now), true, false); }

StreamStep StreamMachine::end_step(Clock::time_point now) noexcept {
  AgentEnd end;
  if (ticket_) {
    if (!ticket_->done()) {
      StreamStep waiting = step_of(StreamStep::Kind::wait);
      waiting.wait.watch(ticket_->descriptor());
      return waiting;
    }
    end = ticket_->end();
    take_ticket();
  } else if (process_) {
    if (!limits_.leave_group && process_->has_ended()) {
      // Its output has ended: what is left of its group goes now, while the
      // leader's id is held.
      process_->signal_all(SIGTERM);
      process_->signal_all(SIGKILL);
    }
    // An agent that has ended was not silent, however late its end is seen.
    end = process_->try_reap();
  } else {
    end = AgentEnd{.ended = true, .status_lost = true};  // the leftovers' stop could not be waited for
  }
  if (end.ended) {
    if (process_) {
      finish_errors();
    }
    phase_ = Phase::over;
    record_end(false);
    StreamStep ended = step_of(StreamStep::Kind::ended);
    ended.end = end;
    return ended;
  }
  if (std::optional<StreamStep> late = deadline_step(now)) {
    return std::move(*late);
  }
  StreamStep waiting = step_of(StreamStep::Kind::wait);
  waiting.wait.until = nearest_deadline();
  waiting.wait.watch(process_->error_output());
  watch_end(waiting.wait, now);
  return waiting;
}

void StreamMachine::record_end(bool stopped) noexcept {
  // An end whose status is not known leaves the interaction incomplete.
  if (const std::optional<int> code = returncode(); record_ && code) {
    record_->end(*code, stopped);
  }
}

void StreamMachine::take_ticket() noexcept {
  returncode_ = ticket_->returncode();
  try {
    handed_over_errors_ = ticket_->errors();
  } catch (...) {  // NOLINT(bugprone-empty-catch): no room for a copy: the kept bytes are lost
  }
  ticket_->let_go();
  ticket_.reset();
}

StreamStep StreamMachine::stop_step(Clock::time_point /*now*/) noexcept {
  if (ticket_ && !ticket_->done()) {
    StreamStep waiting = step_of(StreamStep::Kind::wait);
    waiting.wait.watch(ticket_->descriptor());
    return waiting;
  }
  if (ticket_) {
    take_ticket();
  }
  phase_ = Phase::over;
  record_end(true);
  return step_of(StreamStep::Kind::over);
}

void StreamMachine::give_back(EventTape tape) noexcept {
  if (output_) {
    output_->give_back(std::move(tape));
  }
}

void StreamMachine::hand_to_stopper(Clock::time_point kill_time, bool leader_ended, bool at_exit) noexcept {
  StopJob job;
  if (process_) {
    try {
      handed_over_errors_ = process_->captured_errors();
    } catch (...) {  // NOLINT(bugprone-empty-catch): no room for a copy: the stop goes on without it
    }
    if (at_exit) {
      process_->leave_descriptors_to_process_end();
    }
  }
  job.process = std::move(process_);
  if (!leader_ended) {
    job.output = std::move(output_);
  }
  job.kill_at = kill_time;
  job.leader_ended = leader_ended;
  job.left_to_process_end = at_exit;
  job.ticket = StopTicket::make();
  ticket_ = job.ticket;
  stop(std::move(job));
}

void StreamMachine::begin_stop() noexcept {
  if (phase_ == Phase::over || phase_ == Phase::stopping) {
    return;
  }
  phase_ = Phase::stopping;
  if (ticket_) {
    // The leftovers' stop is under way: it serves, at once.
    ticket_->hurry();
    output_.reset();
    return;
  }
  if (!process_ || process_->not_ours()) {
    if (process_) {
      finish_errors();
    }
    output_.reset();
    phase_ = Phase::over;
    return;
  }
  hand_to_stopper(kill_at(Clock::now()), false, false);
}

void StreamMachine::stop_in_background(bool kill_now, bool at_exit) noexcept {
  if (phase_ == Phase::over) {
    return;
  }
  if (ticket_) {
    if (kill_now) {
      ticket_->hurry();
    }
  } else if (process_ || output_) {
    const Clock::time_point now = Clock::now();
    hand_to_stopper(kill_now ? now : kill_at(now), false, at_exit);
  }
  output_.reset();
  if (ticket_) {
    ticket_->let_go();
    ticket_.reset();
  }
  phase_ = Phase::over;
}

void StreamMachine::stop_here() noexcept {
  begin_stop();
  while (ticket_ && !ticket_->done()) {
    WaitSet wait;
    wait.watch(ticket_->descriptor());
    wait_for(wait, std::chrono::milliseconds(100));
  }
  (void)stop_step(Clock::now());
}

}  // namespace vurda
