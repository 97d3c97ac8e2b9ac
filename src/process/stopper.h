// The background stopper: the rest of an agent's stop, away from the caller.
#pragma once

#include <chrono>
#include <memory>

#include "output/stream_output.h"
#include "process/agent_process.h"

namespace vurda {

// What is left of a stream to stop: its agent, SIGTERM sent already (or none
// when reaped), and whatever still reads its output.
struct StopJob {
  std::unique_ptr<AgentProcess> process;
  std::unique_ptr<StreamOutput> output;
  std::chrono::steady_clock::time_point kill_at;  // SIGKILL to the group then, if the leader lives
  Descriptor done;  // a pipe's write end, closed once the job is done, for a waiter to see
  // At interpreter exit: the descriptors are left open for the process's end,
  // since an event loop on another thread may still watch them.
  bool left_to_process_end = false;
};

// Hands `job` to a thread of its own, which stops the output's threads and
// waits for them, waits for the leader until `kill_at`, then sends SIGKILL to
// the group and reaps the leader. Never waits itself, except, when no thread
// can be started, for doing it all here. The thread makes no interpreter
// call. In a forked child the parent's jobs are left alone: the child gets a
// stopper of its own.
void stop_in_background(StopJob job) noexcept;

// Waits until every job handed over so far is done, or until `until`.
void wait_for_stopper(std::chrono::steady_clock::time_point until) noexcept;

// Does `job` here and now, waiting as the stopper would.
void stop_here(StopJob job) noexcept;

}  // namespace vurda
