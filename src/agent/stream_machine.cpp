#include "agent/stream_machine.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "json/decimal_digits.h"
#include "lib/pipe.h"
#include "messages/exit_status.h"
#include "messages/messages.h"
#include "process/launch.h"
#include "process/stopper.h"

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

StopJob job_of(std::unique_ptr<AgentProcess> process, std::unique_ptr<StreamOutput> output, Clock::time_point kill_at) {
  StopJob job;
  job.process = std::move(process);
  job.output = std::move(output);
  job.kill_at = kill_at;
  return job;
}

}  // namespace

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
  if (end.error_number != 0) {
    return start_failure(end.error_number);
  }
  if (end.status != 0) {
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

Expected<std::unique_ptr<StreamMachine>> StreamMachine::start(AgentLaunch launch, StreamLimits limits,
                                                              std::shared_ptr<CassetteWriter> record) {
  launch.stop_if_host_dies =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(clamped_grace(limits.grace)));
  Expected<AgentProcess> process = AgentProcess::start(launch);
  if (!process) {
    return std::move(process).error();
  }
  auto started = std::make_unique<AgentProcess>(std::move(*process));
  Descriptor output = started->take_output();
  auto machine = std::unique_ptr<StreamMachine>(new StreamMachine(std::move(started), std::move(output), limits));
  if (record) {
    record->begin(launch.arguments);
    record->write_in_background();
    machine->process_->record_errors_to(record);
    if (auto* here = dynamic_cast<CallerOutput*>(machine->output_.get())) {
      here->record_to(record);
    }
    machine->record_ = std::move(record);
  }
  return machine;
}

StreamMachine::StreamMachine(std::unique_ptr<AgentProcess> process, Descriptor output, StreamLimits limits)
    : process_(std::move(process)),
      limits_(limits),
      owner_(this_process()),
      started_(Clock::now()),
      last_output_(started_) {
  output_ = std::make_unique<CallerOutput>(std::move(output), started_);
}

StreamMachine::~StreamMachine() {
  if (in_owner() && phase_ != Phase::over) {
    stop_in_background(false);
  }
}

Clock::time_point StreamMachine::last_output() const noexcept {
  return output_ ? std::max(last_output_, output_->last_output()) : last_output_;
}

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

std::optional<Failure> StreamMachine::passed_deadline(Clock::time_point now, Deadlines which) const {
  if (const auto limit = limit_of(limits_.timeout); limit && now >= started_ + *limit) {
    return agent_error(AgentError::ran_too_long, seconds_text(limits_.timeout.value_or(0)));
  }
  if (which == Deadlines::timeout_only) {
    return std::nullopt;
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
  return process_->terminated_at().value_or(now) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(grace()));
}

void StreamMachine::watch_end(WaitSet& wait, Clock::time_point now) noexcept {
  const int end = process_->end_descriptor();
  if (end >= 0) {
    wait.watch(end);
    return;
  }
  wait.wake_by(now + end_backoff_);
  end_backoff_ = std::min(end_backoff_ * 2, longest_nap);
}

std::optional<pid_t> StreamMachine::pid() const noexcept { return process_ ? process_->pid() : std::nullopt; }

std::optional<int> StreamMachine::returncode() const noexcept {
  return process_ ? process_->returncode() : std::nullopt;
}

std::optional<std::string> StreamMachine::captured_errors() const {
  return process_ ? process_->captured_errors() : handed_over_errors_;
}

void StreamMachine::drain_errors() noexcept {
  if (process_->error_output() >= 0) {
    (void)process_->drain_errors();
  }
}

void StreamMachine::finish_errors() noexcept {
  drain_errors();
  process_->close_errors();
  if (const std::optional<int> returncode = process_->returncode(); record_ && returncode) {
    record_->end(*returncode, process_->terminated_at().has_value());
  }
}

std::unique_ptr<AgentProcess> StreamMachine::hand_over_process() noexcept {
  try {
    handed_over_errors_ = process_->captured_errors();
  } catch (...) {  // NOLINT(bugprone-empty-catch): no room for a copy: the stop goes on without it
  }
  return std::move(process_);
}

StreamStep StreamMachine::step(Clock::time_point now) noexcept {
  if (phase_ != Phase::over) {
    drain_errors();
  }
  switch (phase_) {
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
  begin_stop();
  return failure_step(std::move(*late));
}

StreamStep StreamMachine::read_step(Clock::time_point now) noexcept {
  if (std::optional<StreamStep> late = deadline_step(now)) {
    return std::move(*late);
  }
  OutputTake got = output_->take();
  switch (got.kind) {
    case OutputTake::Kind::tape: {
      if (got.full && !threads_refused_) {
        if (auto* here = dynamic_cast<CallerOutput*>(output_.get())) {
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
      waiting.wait.watch(process_->error_output());
      waiting.wait.until = nearest_deadline();
      return waiting;
    }
    case OutputTake::Kind::end:
      // The end of the output is output too, taken now: silence from here on
      // is the agent's own only if it still runs.
      last_output_ = now;
      output_.reset();  // its threads have ended, or it has none
      phase_ = Phase::awaiting_end;
      end_backoff_ = first_end_nap;
      return end_step(now);
    case OutputTake::Kind::failure:
      break;
  }
  begin_stop();
  return failure_step(std::move(got.failure));
}

StreamStep StreamMachine::end_step(Clock::time_point now) noexcept {
  if (std::optional<StreamStep> late = deadline_step(now, Deadlines::timeout_only)) {
    return std::move(*late);
  }
  // An agent that has ended was not silent, however late its end is seen.
  const AgentEnd end = process_->try_reap();
  if (end.ended) {
    finish_errors();
    phase_ = Phase::over;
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

void StreamMachine::drop_output(Clock::time_point now) noexcept {
  if (dynamic_cast<ThreadsOutput*>(output_.get()) == nullptr) {
    output_.reset();  // at most a descriptor to close
    return;
  }
  Pipe done;
  if (open_pipe(done) != 0) {
    output_.reset();  // no pipe to wait on: the join is done here
    return;
  }
  StopJob job = job_of(nullptr, std::move(output_), now);
  job.done = std::move(done.write_end);
  output_stopped_ = std::move(done.read_end);
  vurda::stop_in_background(std::move(job));
}

StreamStep StreamMachine::stop_step(Clock::time_point now) noexcept {
  if (output_) {
    drop_output(now);
  }
  if (output_stopped_.is_open() && readable_now(output_stopped_.get())) {
    output_stopped_.reset();
  }
  if (!process_->reaped() && process_->leader_ended()) {
    // SIGKILL all the same: no grandchild outlives the stop.
    process_->kill_and_reap();
  }
  StreamStep waiting = step_of(StreamStep::Kind::wait);
  waiting.wait.watch(output_stopped_.get());
  if (process_->reaped()) {
    finish_errors();
    if (!output_stopped_.is_open()) {
      phase_ = Phase::over;
      return step_of(StreamStep::Kind::over);
    }
    return waiting;
  }
  const Clock::time_point kill_time = kill_at(now);
  if (!killed_ && now >= kill_time) {
    process_->kill_group();
    killed_ = true;
  }
  if (!killed_) {
    waiting.wait.until = kill_time;
  }
  waiting.wait.watch(process_->error_output());
  watch_end(waiting.wait, now);
  return waiting;
}

void StreamMachine::give_back(EventTape tape) noexcept {
  if (output_) {
    output_->give_back(std::move(tape));
  }
}

void StreamMachine::begin_stop() noexcept {
  if (phase_ == Phase::over || phase_ == Phase::stopping) {
    return;
  }
  if (process_->reaped()) {
    finish_errors();
    output_.reset();
    phase_ = Phase::over;
    return;
  }
  process_->terminate();
  phase_ = Phase::stopping;
  end_backoff_ = first_end_nap;
}

void StreamMachine::stop_in_background(bool kill_now, bool at_exit) noexcept {
  if (phase_ == Phase::over) {
    return;
  }
  process_->terminate();
  const Clock::time_point now = Clock::now();
  const Clock::time_point kill_time = kill_now ? now : kill_at(now);
  StopJob job = job_of(hand_over_process(), std::move(output_), kill_time);
  job.left_to_process_end = at_exit;
  if (at_exit && job.process) {
    job.process->leave_descriptors_to_process_end();
  }
  vurda::stop_in_background(std::move(job));
  phase_ = Phase::over;
}

void StreamMachine::stop_here() noexcept {
  if (phase_ == Phase::over) {
    return;
  }
  process_->terminate();
  const Clock::time_point now = Clock::now();
  const Clock::time_point kill_time = kill_at(now);
  vurda::stop_here(job_of(hand_over_process(), std::move(output_), kill_time));
  phase_ = Phase::over;
}

}  // namespace vurda
