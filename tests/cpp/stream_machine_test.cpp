// The stream's state machine on its own, without an interpreter: this program
// links no libpython, so nothing below the interpreter can call into it.
#include "agent/stream_machine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vurda {
namespace {

// A fake agent in a folder of its own, named by VURDA_BIN while the test runs.
class FakeAgent {
 public:
  explicit FakeAgent(const std::string& script) {
    char folder[] = "/tmp/vurda-machine-XXXXXX";
    folder_ = ::mkdtemp(folder);
    const std::string path = folder_ + "/codex";
    std::ofstream(path) << "#!/bin/sh\n" << script;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    ::setenv("VURDA_BIN", path.c_str(), 1);
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;
  ~FakeAgent() {
    ::unsetenv("VURDA_BIN");
    std::filesystem::remove_all(folder_);
  }

 private:
  std::string folder_;
};

std::unique_ptr<StreamMachine> started(StreamLimits limits, const AgentLaunch& launch = {}) {
  Expected<std::unique_ptr<StreamMachine>> machine = StreamMachine::start(launch, limits);
  EXPECT_TRUE(machine.has_value());
  return machine ? std::move(*machine) : nullptr;
}

// Steps, waiting as each step asks, until one that is not a wait and not a tape.
struct Walk {
  std::size_t texts = 0;
  StreamStep last;
};

Walk walk(StreamMachine& machine, std::chrono::milliseconds longest_wait = std::chrono::milliseconds(100)) {
  Walk seen;
  for (;;) {
    StreamStep step = machine.step(StreamMachine::Clock::now());
    if (step.kind == StreamStep::Kind::wait) {
      wait_for(step.wait, longest_wait);
    } else if (step.kind == StreamStep::Kind::tape) {
      seen.texts += step.tape.tape.texts;
      machine.give_back(std::move(step.tape));
    } else {
      seen.last = std::move(step);
      return seen;
    }
  }
}

TEST(StreamMachine, TapesThenTheAgentsEnd) {
  const FakeAgent agent("echo '{\"type\":\"a\"}'\necho 'not json'\necho '{\"type\":\"turn.result\",\"result\":1}'\n");
  std::unique_ptr<StreamMachine> machine = started({});
  const Walk seen = walk(*machine);
  EXPECT_EQ(seen.texts, 2U);
  ASSERT_EQ(seen.last.kind, StreamStep::Kind::ended);
  EXPECT_EQ(seen.last.end.status, 0);
  EXPECT_TRUE(machine->over());
}

TEST(StreamMachine, ADeadlineBeginsTheStop) {
  const FakeAgent agent("trap '' TERM\necho '{}'\nexec sleep 30\n");
  std::unique_ptr<StreamMachine> machine = started({.timeout = 0.2, .idle_timeout = {}, .grace = 0.1});
  const Walk seen = walk(*machine);
  ASSERT_EQ(seen.last.kind, StreamStep::Kind::failure);
  EXPECT_EQ(seen.last.failure.error_class, ErrorClass::timeout_error);
  EXPECT_EQ(seen.last.failure.message, "codex ran longer than the timeout of 0.2 seconds");
  EXPECT_TRUE(machine->stopping());
  // The agent ignores SIGTERM: the steps send SIGKILL after the grace and reap it.
  EXPECT_EQ(walk(*machine).last.kind, StreamStep::Kind::over);
  EXPECT_TRUE(machine->over());
}

TEST(StreamMachine, AGracePastTheClockStillSendsSigtermFirst) {
  const FakeAgent agent("trap 'touch \"$0.terminated\"; exit 0' TERM\necho '{}'\nwhile :; do sleep 1; done\n");
  std::unique_ptr<StreamMachine> machine = started({.timeout = {}, .idle_timeout = {}, .grace = 1e10});
  StreamStep first = machine->step(StreamMachine::Clock::now());
  while (first.kind == StreamStep::Kind::wait) {
    wait_for(first.wait, std::chrono::milliseconds(100));
    first = machine->step(StreamMachine::Clock::now());
  }
  ASSERT_EQ(first.kind, StreamStep::Kind::tape);
  machine->begin_stop();
  EXPECT_EQ(walk(*machine).last.kind, StreamStep::Kind::over);
  const std::string program = ::getenv("VURDA_BIN");
  EXPECT_TRUE(std::filesystem::exists(program + ".terminated"));
}

TEST(StreamMachine, ACapturedStandardErrorIsReadInTheSameWaitsAndItsNewestBytesKept) {
  // A megabyte on the error pipe and nothing on the output meanwhile: waits
  // that did not watch the error pipe would leave the agent blocked on it
  // until the timeout.
  const FakeAgent agent(
      "head -c 1000000 /dev/zero >&2\necho last >&2\necho '{\"type\":\"turn.result\",\"result\":1}'\n");
  AgentLaunch launch;
  launch.standard_error = ErrorRoute::capture;
  std::unique_ptr<StreamMachine> machine = started({.timeout = 30, .idle_timeout = {}, .grace = 1}, launch);
  ASSERT_TRUE(machine->pid().has_value());
  const Walk seen = walk(*machine, std::chrono::milliseconds(60000));
  ASSERT_EQ(seen.last.kind, StreamStep::Kind::ended);
  EXPECT_EQ(machine->returncode(), 0);
  EXPECT_FALSE(machine->pid().has_value());
  const std::optional<std::string> captured = machine->captured_errors();
  ASSERT_TRUE(captured.has_value());
  const std::string kept = captured.value_or(std::string());
  EXPECT_EQ(kept.size(), ErrorTail::default_capacity);
  EXPECT_EQ(kept.substr(kept.size() - 5), "last\n");
  EXPECT_EQ(kept.find_first_not_of('\0'), kept.size() - 5);
}

TEST(StreamMachine, WithoutCaptureNothingIsKept) {
  const FakeAgent agent("echo '{\"type\":\"turn.result\",\"result\":1}'\n");
  AgentLaunch launch;
  launch.standard_error = ErrorRoute::discard;
  std::unique_ptr<StreamMachine> machine = started({}, launch);
  EXPECT_EQ(walk(*machine).last.kind, StreamStep::Kind::ended);
  EXPECT_FALSE(machine->captured_errors().has_value());
}

// Waiting for the end of an agent that closed its output: a step that comes
// after it has exited gives its end, even past the idle deadline.
TEST(StreamMachine, AnAgentThatEndedWasNotSilentHoweverLateItsEndIsSeen) {
  const FakeAgent agent("echo '{}'\nexec >&-\nsleep 1\n");
  std::unique_ptr<StreamMachine> machine = started({.timeout = {}, .idle_timeout = 0.5, .grace = 5.0});
  std::size_t texts = 0;
  while (texts == 0) {
    StreamStep step = machine->step(StreamMachine::Clock::now());
    if (step.kind == StreamStep::Kind::wait) {
      wait_for(step.wait, std::chrono::milliseconds(100));
    } else {
      ASSERT_EQ(step.kind, StreamStep::Kind::tape);
      texts += step.tape.tape.texts;
      machine->give_back(std::move(step.tape));
    }
  }
  ::usleep(100000);  // the output's end is there: one tape for it, then the wait for the agent
  StreamStep end_of_output = machine->step(StreamMachine::Clock::now());
  ASSERT_EQ(end_of_output.kind, StreamStep::Kind::tape);
  machine->give_back(std::move(end_of_output.tape));
  ASSERT_EQ(machine->step(StreamMachine::Clock::now()).kind, StreamStep::Kind::wait);
  ::usleep(1500000);  // past the agent's end and the idle deadline
  const StreamStep late = machine->step(StreamMachine::Clock::now());
  ASSERT_EQ(late.kind, StreamStep::Kind::ended) << late.failure.message;
  EXPECT_EQ(late.end.status, 0);
}

}  // namespace
}  // namespace vurda
