// The agent's process: its standard error's routes, its pid and returncode.
#include "process/agent_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "child_process.h"

namespace vurda {
namespace {

using namespace std::chrono_literals;

// Reads the agent's output and drains its captured standard error until it is reaped.
void run_to_end(AgentProcess& process) {
  // The output pipe leaves the process object here, so from now on this loop alone has to read it.
  Descriptor output = process.take_output();
  for (;;) {
    // The 100 ms limit lets try_reap run again even when neither descriptor wakes the poll.
    pollfd watched[2] = {{output.get(), POLLIN, 0}, {process.error_output(), POLLIN, 0}};
    (void)::poll(watched, 2, 100);
    char buffer[4096];
    // End of file and a read error both end this loop. The bytes are thrown away, but reading them
    // keeps the agent from blocking on a full pipe.
    while (output.is_open() && ::read(output.get(), buffer, sizeof buffer) > 0) {
    }
    (void)process.drain_errors();
    // Bytes written between the drain above and the exit are still unread at this point, hence one
    // more drain once the agent is known to be gone.
    if (process.try_reap().ended) {
      (void)process.drain_errors();  // what it wrote last
      return;
    }
  }
}

// Starts /bin/sh in the agent's place, with `-c script` as its arguments. The variable is set for
// the whole test process and stays set afterwards; `error_descriptor` matters to the descriptor
// route.
std::unique_ptr<AgentProcess> start_shell_agent(const std::string& script, ErrorRoute route,
                                                int error_descriptor = -1) {
  ::setenv("VURDA_BIN", "/bin/sh", 1);
  AgentLaunch launch;
  launch.arguments = {"-c", script};
  launch.standard_error = route;
  launch.error_descriptor = error_descriptor;
  Expected<std::unique_ptr<AgentProcess>> started = AgentProcess::start(launch);
  EXPECT_TRUE(started.has_value());
  return std::move(*started);
}

TEST(AgentProcess, CapturedStandardErrorIsKeptAndTheReturncodeKnown) {
  const std::unique_ptr<AgentProcess> owned =
      start_shell_agent("echo one >&2; echo two >&2; exit 3", ErrorRoute::capture);
  AgentProcess& process = *owned;
  EXPECT_GT(process.pid().value_or(0), 0);
  EXPECT_FALSE(process.returncode().has_value());
  run_to_end(process);
  // The pid is given only until the reap, the returncode only after it.
  EXPECT_FALSE(process.pid().has_value());
  EXPECT_EQ(process.returncode(), 3);
  EXPECT_EQ(process.captured_errors(), "one\ntwo\n");
}

TEST(AgentProcess, AKilledAgentsReturncodeIsMinusTheSignal) {
  // `$$` is the shell's own pid, so the shell dies of signal 9 and the returncode is -9.
  const std::unique_ptr<AgentProcess> owned = start_shell_agent("kill -9 $$", ErrorRoute::discard);
  AgentProcess& process = *owned;
  run_to_end(process);
  EXPECT_EQ(process.returncode(), -9);
  // Discarded errors give no value at all, which differs from a captured but empty text.
  EXPECT_FALSE(process.captured_errors().has_value());
}

TEST(AgentProcess, StandardErrorGoesToTheDescriptorGiven) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const Descriptor read_end(ends[0]);
  Descriptor write_end(ends[1]);
  const std::unique_ptr<AgentProcess> owned =
      start_shell_agent("echo to the caller >&2", ErrorRoute::descriptor, write_end.get());
  AgentProcess& process = *owned;
  // A pipe reports end of file only once every write end is closed, and this process still holds
  // one; left open, it would keep read_all waiting.
  write_end.reset();
  run_to_end(process);
  EXPECT_EQ(testing::read_all(read_end.get()), "to the caller\n");
  EXPECT_EQ(process.returncode(), 0);
}

TEST(AgentProcess, AStoppedAgentIsReapedWithItsSignal) {
  const std::unique_ptr<AgentProcess> owned = start_shell_agent("sleep 60", ErrorRoute::capture);
  AgentProcess& process = *owned;
  process.signal_all(SIGKILL);
  run_to_end(process);
  EXPECT_EQ(process.returncode(), -9);
  EXPECT_FALSE(process.pid().has_value());
}

}  // namespace
}  // namespace vurda
