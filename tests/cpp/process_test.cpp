// The pure pieces of starting an agent: its descriptors, its error tail, its returncode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "agent/stream_arguments.h"
#include "child_process.h"
#include "process/child_descriptors.h"
#include "process/error_tail.h"
#include "process/returncode.h"

namespace vurda {
namespace {

using testing::read_all;
using testing::start_shell;
using testing::wait_status;

// Both ends close with their Descriptor, so a test ends a reader's wait by resetting write_end
// once no other process holds a copy.
struct TestPipe {
  Descriptor read_end;
  Descriptor write_end;
};

// With `close_on_exec` set, a child gets an end only through its wiring. A stray copy of the write
// end in the child would keep the reader from seeing the end of the pipe.
TestPipe make_pipe(bool close_on_exec) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  if (close_on_exec) {
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  }
  return TestPipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

// A descriptor at `number` or above (below 10: the shell names no higher one), with the close-on-exec flag as asked.
Descriptor open_at(int number, bool close_on_exec) {
  // A temporary that closes on return. The duplicate made from it has a close-on-exec flag of its
  // own: F_DUPFD leaves it off, F_DUPFD_CLOEXEC sets it.
  const Descriptor opened(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // F_DUPFD takes the lowest free number from `number` up, so the result may be higher than asked;
  // callers must use get() rather than assume 5, 7 or 9.
  return Descriptor(::fcntl(opened.get(), close_on_exec ? F_DUPFD_CLOEXEC : F_DUPFD, number));
}

// Runs a shell that names which of `probed` it has open, wired by `wiring`
// with its output into a pipe of its own.
std::string open_in_child(const std::vector<int>& probed, ChildDescriptors wiring) {
  // For descriptor 5 the probe is `(true >&5) 2>/dev/null && echo 5; `. Redirecting to a closed
  // descriptor fails inside the subshell, so the script goes on to the next probe, and the
  // complaint is dropped.
  std::string script;
  for (const int fd : probed) {
    script += "(true >&" + std::to_string(fd) + ") 2>/dev/null && echo " + std::to_string(fd) + "; ";
  }
  const Descriptor null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  TestPipe output = make_pipe(true);
  wiring.input = null_device.get();
  wiring.output = output.write_end.get();
  // The final `exit 0` hides the status of the last probe, which is not zero when that descriptor
  // is closed.
  const pid_t child = start_shell(script + "exit 0", wiring);
  EXPECT_GT(child, 0);
  // The parent's copy must go before read_all, which would otherwise wait for ever for the end of
  // the output.
  output.write_end.reset();
  std::string seen = read_all(output.read_end.get());
  EXPECT_EQ(wait_status(child), 0);
  // One number a line becomes one number and a space, as the test builds its expectation: "5\n9\n"
  // turns into "5 9 ".
  for (char& c : seen) {
    c = c == '\n' ? ' ' : c;
  }
  return seen;
}

// No case keeps mid, so "LH" also shows that a descriptor between two kept ones is closed. With
// others left open, high still goes because of its own close-on-exec flag, hence "LM".
struct DescriptorCase {
  const char* name;
  bool close_others;
  bool keep_low, keep_high;  // keep the inheritable low one, the close-on-exec high one
  const char* expected;      // of "low mid high", in that order
  bool one_by_one = false;   // the way of C libraries that cannot close a range
};

class ChildDescriptorsTest : public ::testing::TestWithParam<DescriptorCase> {};

// low (inheritable) < mid (inheritable) < high (close-on-exec): with others
// closed, the descriptors both below and above the highest kept one go,
// whichever way the C library closes them.
TEST_P(ChildDescriptorsTest, TheChildHasExactlyTheDescriptorsItShould) {
  const DescriptorCase& c = GetParam();
  const Descriptor low = open_at(5, false);
  const Descriptor mid = open_at(7, false);
  const Descriptor high = open_at(9, true);
  // Kept as a launch keeps them: a close-on-exec copy of each, put back on its number.
  std::vector<Descriptor> copies;
  std::vector<ChildCopy> keep;
  for (const auto& [wanted, fd] : {std::pair{c.keep_low, low.get()}, std::pair{c.keep_high, high.get()}}) {
    if (wanted) {
      copies.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 20));
      keep.push_back(ChildCopy{copies.back().get(), fd});
    }
  }
  const ChildDescriptors wiring{.close_others = c.close_others, .keep = keep, .close_one_by_one = c.one_by_one};
  const std::string seen = open_in_child({low.get(), mid.get(), high.get()}, wiring);
  std::string expected;
  for (const char* p = c.expected; *p != '\0'; ++p) {
    expected += *p == 'L'   ? std::to_string(low.get()) + " "
                : *p == 'M' ? std::to_string(mid.get()) + " "
                : *p == 'H' ? std::to_string(high.get()) + " "
                            : "";
  }
  EXPECT_EQ(seen, expected);
  // The host's own flags are as they were.
  EXPECT_EQ(::fcntl(low.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(high.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildDescriptorsTest,
                         ::testing::Values(DescriptorCase{"inherit_all", false, false, false, "LM"},
                                           DescriptorCase{"close_others", true, false, false, ""},
                                           DescriptorCase{"keep_low", true, true, false, "L"},
                                           DescriptorCase{"keep_high", true, false, true, "H"},
                                           DescriptorCase{"keep_both", true, true, true, "LH"},
                                           DescriptorCase{"one_by_one_close_others", true, false, false, "", true},
                                           DescriptorCase{"one_by_one_keep_low", true, true, false, "L", true},
                                           DescriptorCase{"one_by_one_keep_both", true, true, true, "LH", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// None of the pipe ends is listed in `keep`, yet with the others closed the child must still have
// its standard streams. Reading one pipe to its end before the other cannot block the child, as a
// few bytes fit in either.
TEST(ChildDescriptors, StandardErrorGoesWhereItIsPut) {
  TestPipe error = make_pipe(true);
  const Descriptor null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  TestPipe output = make_pipe(true);
  const ChildDescriptors wiring{.input = null_device.get(),
                                .output = output.write_end.get(),
                                .error = error.write_end.get(),
                                .close_others = true,
                                .keep = {}};
  const pid_t child = start_shell("echo out; echo err >&2", wiring);
  ASSERT_GT(child, 0);
  output.write_end.reset();
  error.write_end.reset();
  EXPECT_EQ(read_all(output.read_end.get()), "out\n");
  EXPECT_EQ(read_all(error.read_end.get()), "err\n");
  EXPECT_EQ(wait_status(child), 0);
}

struct TailCase {
  const char* name;
  std::size_t capacity;
  std::vector<std::size_t> pieces;  // sizes written, one drain after each
};

class ErrorTailTest : public ::testing::TestWithParam<TailCase> {};

// The letters run on across pieces, and no case writes more than 26 bytes, so a lost, repeated or
// misplaced byte shows. Pieces of 5, 6, 7 and 3 make 21 bytes, a to u, of which a tail of 8 keeps
// n to u.
TEST_P(ErrorTailTest, KeepsTheNewestBytes) {
  const TailCase& c = GetParam();
  TestPipe pipe = make_pipe(true);
  // Set while the test still owns the read end, which moves into the tail on the next line.
  ASSERT_EQ(::fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK), 0);
  ErrorTail tail(std::move(pipe.read_end), c.capacity);
  std::string written;
  char next = 'a';
  for (const std::size_t size : c.pieces) {
    std::string piece;
    for (std::size_t i = 0; i < size; ++i) {
      piece += next;
      next = next == 'z' ? 'a' : static_cast<char>(next + 1);
    }
    ASSERT_EQ(::write(pipe.write_end.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    written += piece;
    const DrainOutcome drained = tail.drain();  // nothing more waits: it returns rather than block
    EXPECT_FALSE(drained.end);
    EXPECT_EQ(drained.error_number, 0);
  }
  // Only with the last write end closed can a drain report the end. The tail then gives up its
  // descriptor, and total() and bytes() still answer.
  pipe.write_end.reset();
  EXPECT_TRUE(tail.drain().end);
  EXPECT_EQ(tail.descriptor(), -1);
  EXPECT_EQ(tail.total(), written.size());
  // The min keeps the subtraction from wrapping when less than the capacity was written: 7 bytes
  // against 8 start at offset 0.
  EXPECT_EQ(tail.bytes(), written.substr(written.size() - std::min(written.size(), c.capacity)));
}

// "full_then_whole" fills the tail exactly, replaces it with a piece larger than itself, then adds
// one byte: of 18 letters, k to r stay.
INSTANTIATE_TEST_SUITE_P(Cases, ErrorTailTest,
                         ::testing::Values(TailCase{"nothing", 8, {}}, TailCase{"under", 8, {3, 4}},
                                           TailCase{"exactly", 8, {8}}, TailCase{"one_piece_over", 8, {11}},
                                           TailCase{"wrapping_twice", 8, {5, 6, 7, 3}},
                                           TailCase{"full_then_whole", 8, {8, 9, 1}}),
                         [](const auto& test) { return std::string(test.param.name); });

// An agent that writes far more than a pipe holds on its standard error is
// never held up: the drains take it all, the tail keeps the newest 64 KiB.
TEST(ErrorTail, AnAgentThatFillsItsErrorPipeRunsToItsEnd) {
  TestPipe error = make_pipe(true);
  ASSERT_EQ(::fcntl(error.read_end.get(), F_SETFL, O_NONBLOCK), 0);
  const Descriptor null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const Descriptor null_output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const ChildDescriptors wiring{.input = null_device.get(),
                                .output = null_output.get(),
                                .error = error.write_end.get(),
                                .close_others = true,
                                .keep = {}};
  // 800 KiB of numbered lines, then a last line.
  const pid_t child = start_shell(
      "i=0; while [ $i -lt 16384 ]; do echo \"line $i of the agent's complaint, 64 bytes......\" >&2; "
      "i=$((i+1)); done; echo last >&2",
      wiring);
  ASSERT_GT(child, 0);
  // Without this the parent itself would hold the pipe open, and the loop below would never reach
  // the end.
  error.write_end.reset();
  ErrorTail tail(std::move(error.read_end));
  // The descriptor turns -1 once a drain meets the end. The child is waited for only afterwards:
  // waiting first would hang, with the shell blocked on a full pipe and nobody reading.
  while (tail.descriptor() >= 0) {
    pollfd watched{tail.descriptor(), POLLIN, 0};
    ASSERT_GE(::poll(&watched, 1, 30000), 1);  // a hang guard only
    ASSERT_EQ(tail.drain().error_number, 0);
  }
  EXPECT_EQ(wait_status(child), 0);
  EXPECT_GT(tail.total(), 8 * ErrorTail::default_capacity);
  const std::string kept = tail.bytes();
  EXPECT_EQ(kept.size(), ErrorTail::default_capacity);
  EXPECT_EQ(kept.substr(kept.size() - 5), "last\n");
}

// An agent that never pauses its standard error does not hold a drain for ever.
TEST(ErrorTail, ADrainReturnsWhileTheAgentGoesOnWriting) {
  TestPipe error = make_pipe(true);
  ASSERT_EQ(::fcntl(error.read_end.get(), F_SETFL, O_NONBLOCK), 0);
  // Opened for both reading and writing, since it serves as the child's input and its output.
  const Descriptor null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const ChildDescriptors wiring{.input = null_device.get(),
                                .output = null_device.get(),
                                .error = error.write_end.get(),
                                .close_others = true,
                                .keep = {}};
  // `exec` puts yes in the shell's place under the same pid, so the SIGKILL below hits the writer
  // itself and not just a parent shell.
  const pid_t child = start_shell("exec yes 'an endless complaint' >&2", wiring);
  ASSERT_GT(child, 0);
  error.write_end.reset();
  ErrorTail tail(std::move(error.read_end));
  // With each drain bounded by most_per_drain, going past four times that takes at least five
  // drains, each checked against the bound while the pipe is still being written.
  while (tail.total() <= 4 * ErrorTail::most_per_drain) {
    pollfd watched{tail.descriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&watched, 1, 30000), 1);  // a hang guard only
    const std::size_t before = tail.total();
    const DrainOutcome drained = tail.drain();
    ASSERT_FALSE(drained.end);
    ASSERT_EQ(drained.error_number, 0);
    EXPECT_LE(tail.total() - before, ErrorTail::most_per_drain);
  }
  ::kill(child, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(wait_status(child)));
  EXPECT_EQ(tail.bytes().size(), ErrorTail::default_capacity);
}

// `expected` is the exit status, or the negated signal number for a child that a signal ended, as
// Python's subprocess gives it.
struct ReturncodeCase {
  const char* script;
  int expected;
};

class ReturncodeTest : public ::testing::TestWithParam<ReturncodeCase> {};

TEST_P(ReturncodeTest, IsWhatSubprocessGives) {
  const Descriptor null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const pid_t child = start_shell(
      GetParam().script, ChildDescriptors{.input = null_device.get(), .output = null_device.get(), .keep = {}});
  ASSERT_GT(child, 0);
  EXPECT_EQ(returncode_of(wait_status(child)), GetParam().expected);
}

// `$$` is the shell's own pid, so it dies by the signal and gives -9 rather than an exit status.
// 255, the largest exit status, must stay positive and not turn into -1.
INSTANTIATE_TEST_SUITE_P(Cases, ReturncodeTest,
                         ::testing::Values(ReturncodeCase{"exit 0", 0}, ReturncodeCase{"exit 3", 3},
                                           ReturncodeCase{"exit 255", 255}, ReturncodeCase{"kill -9 $$", -9},
                                           ReturncodeCase{"kill -TERM $$", -15}));

// The options pass through untouched, even a "--" and what follows it. The prompt comes last even
// when it looks like a flag, as "-p" does.
TEST(StreamArguments, TheAgentsOptionsStandBetweenTheFlagsAndThePrompt) {
  const std::vector<std::string> options = {"--model", "small", "--", "-x"};
  EXPECT_EQ(stream_arguments(true, options, "-p"),
            (std::vector<std::string>{"--json-events", "--json-result", "--model", "small", "--", "-x", "-p"}));
  // Without the first argument "--json-result" is left out, and an empty prompt still takes a
  // place of its own.
  EXPECT_EQ(stream_arguments(false, {}, ""), (std::vector<std::string>{"--json-events", ""}));
}

}  // namespace
}  // namespace vurda
