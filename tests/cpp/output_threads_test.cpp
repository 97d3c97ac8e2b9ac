// The reading threads against a pipe that a thread of the test writes: what
// they record matches what one EventTapes records on the caller's thread,
// what waits for a slow caller stays within its budget, and a line still
// being read as JSON counts as output; and the cutter of their runs of lines.
// Links no interpreter.
#include "output/output_threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/pipe.h"
#include "output/event_tapes.h"
#include "output/line_runs.h"

namespace vurda {
namespace {

using Clock = OutputThreads::Clock;

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::size_t a_read = std::size_t{64} << 10;  // as the reading thread's

// The output, written into a pipe by a thread of its own in pieces of
// `piece` bytes; the write end closed once all is written.
class WrittenOutput {
 public:
  WrittenOutput(std::string output, std::size_t piece) : output_(std::move(output)) {
    std::signal(SIGPIPE, SIG_IGN);  // a test that fails stops reading; the writer then ends
    EXPECT_EQ(open_pipe(pipe_), 0);
    EXPECT_EQ(make_nonblocking(pipe_.read_end.get()), 0);
    writer_ = std::thread([this, piece] {
      std::size_t at = 0;
      while (at < output_.size()) {
        const ssize_t count = ::write(pipe_.write_end.get(), output_.data() + at, std::min(piece, output_.size() - at));
        if (count < 0 && errno == EINTR) {
          continue;
        }
        if (count < 0) {
          break;
        }
        at += static_cast<std::size_t>(count);
        written_.store(at);
      }
      pipe_.write_end.reset();
    });
  }
  WrittenOutput(const WrittenOutput&) = delete;
  WrittenOutput& operator=(const WrittenOutput&) = delete;
  ~WrittenOutput() {
    pipe_.read_end.reset();
    join();
  }

  [[nodiscard]] int read_end() const noexcept { return pipe_.read_end.get(); }
  [[nodiscard]] std::size_t written() const noexcept { return written_.load(); }
  void join() {
    if (writer_.joinable()) {
      writer_.join();
    }
  }

 private:
  std::string output_;
  Pipe pipe_;
  std::atomic<std::size_t> written_{0};
  std::thread writer_;
};

// Every tape of an output, one after another, as the builder of events takes
// them: nothing after the tape that found the first bad byte.
struct Recorded {
  std::vector<std::uint64_t> words;
  std::string bytes;
  std::size_t texts = 0;
  std::optional<std::string> invalid_utf8;

  void add(const EventTape& tape) {
    if (invalid_utf8) {
      return;
    }
    words.insert(words.end(), tape.tape.words.begin(), tape.tape.words.end());
    bytes += tape.tape.bytes;
    texts += tape.tape.texts;
    invalid_utf8 = tape.invalid_utf8;
  }
};

Recorded recorded_here(const std::string& output) {
  EventTapes tapes;
  EventTape tape;
  tapes.receive(output, tape);
  tapes.finish(tape);
  Recorded recorded;
  recorded.add(tape);
  return recorded;
}

// Starts the threads on `output`, nothing of it read before.
std::unique_ptr<OutputThreads> started(const WrittenOutput& output) {
  EventTapes nothing_read;
  std::unique_ptr<OutputThreads> threads;
  EXPECT_EQ(OutputThreads::start(output.read_end(), nothing_read, threads), 0);
  return threads;
}

// Waits up to a second for take() to give something, as the stream's wait does.
void wait_for_a_tape(const OutputThreads& threads) {
  pollfd ready{threads.ready_descriptor(), POLLIN, 0};
  (void)::poll(&ready, 1, 1000);
}

// Takes every tape until the threads are over; `before_each` runs before each take.
template <class BeforeEach>
Recorded take_all(OutputThreads& threads, BeforeEach&& before_each) {
  Recorded recorded;
  while (!threads.over()) {
    before_each(recorded);
    if (std::optional<EventTape> tape = threads.take()) {
      recorded.add(*tape);
      threads.give_back(std::move(*tape));
    } else {
      wait_for_a_tape(threads);
    }
  }
  EXPECT_EQ(threads.end().error_number, 0);
  EXPECT_FALSE(threads.end().out_of_memory);
  return recorded;
}

std::string repeated(std::string_view line, std::size_t count) {
  std::string text;
  text.reserve(line.size() * count);
  for (std::size_t i = 0; i < count; ++i) {
    text += line;
  }
  return text;
}

// Keys too long for the writers' caches are written out on every tape, so
// tapes of different writers hold the same words for the same lines.
const std::string small_lines =
    repeated(R"({"a key too long to be kept in a slot of its own":[1,-2.5,"caf\u00e9 \u2713",true,null],)"
             R"("another key too long to be kept in a slot":{}})"
             "\n",
             20000);

std::string string_line(std::size_t size) { return "[\"" + std::string(size, 'x') + "\"]\n"; }

struct Case {
  const char* name;
  std::string output;
  std::size_t piece;
};

std::vector<Case> cases() {
  return {
      {"small lines in small pieces", small_lines, 1000},
      {"small lines in large pieces", small_lines, mib},
      {"a line larger than the budget among small ones", small_lines + string_line(20 * mib) + small_lines, a_read},
      {"a bad byte midway", small_lines + "[\"\xff\"]\n" + small_lines, 4096},
      {"no newline at the end, CRLF, blank and unreadable lines",
       small_lines + "[1]\r\n\n\nnot json\n{\"a key too long to be kept in a slot of its own\":2}", 333},
  };
}

TEST(OutputThreads, RecordWhatOneRecorderRecordsHere) {
  for (const Case& each : cases()) {
    SCOPED_TRACE(each.name);
    const Recorded expected = recorded_here(each.output);
    WrittenOutput output(each.output, each.piece);
    std::unique_ptr<OutputThreads> threads = started(output);
    ASSERT_TRUE(threads);
    const Recorded recorded = take_all(*threads, [](const Recorded&) {});
    EXPECT_EQ(recorded.texts, expected.texts);
    EXPECT_EQ(recorded.invalid_utf8, expected.invalid_utf8);
    EXPECT_TRUE(recorded.words == expected.words);
    EXPECT_TRUE(recorded.bytes == expected.bytes);
  }
}

// A caller slower than the threads: what it has not taken yet, written by the
// agent, is at most the budget, beside the line being read, a line over the
// budget's edge, the pipe and a read.
TEST(OutputThreads, KeepWhatWaitsForASlowCallerWithinTheBudget) {
  constexpr std::size_t line_size = 4 * mib;
  constexpr std::size_t lines = 48;
  const std::string line = string_line(line_size - 5);
  WrittenOutput output(repeated(line, lines), a_read);
  std::unique_ptr<OutputThreads> threads = started(output);
  ASSERT_TRUE(threads);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the threads fill what may wait
  std::size_t most_waiting = 0;
  const Recorded recorded = take_all(*threads, [&](const Recorded& taken) {
    most_waiting = std::max(most_waiting, output.written() - taken.texts * line.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_EQ(recorded.texts, lines);
  EXPECT_LE(most_waiting, 16 * mib + 2 * line_size + 2 * mib);
}

// After the last bytes are written, the huge line they end is read as JSON for
// a while: last_output() stays at now throughout, not at the last read.
TEST(OutputThreads, CountALineBeingReadAsOutput) {
  const std::string line = "[\"" + repeated("\\n", 8 * mib) + "\"]\n";
  WrittenOutput output(line, mib);
  std::unique_ptr<OutputThreads> threads = started(output);
  ASSERT_TRUE(threads);
  output.join();
  const Clock::time_point all_written = Clock::now();
  Clock::duration longest_silence{};
  while (!threads->tape_waiting() && !threads->over()) {
    const Clock::time_point now = Clock::now();
    longest_silence = std::max(longest_silence, now - threads->last_output());
  }
  const Clock::duration reading = Clock::now() - all_written;
  EXPECT_LT(longest_silence * 2, reading);
  EXPECT_EQ(take_all(*threads, [](const Recorded&) {}).texts, 1U);
}

// A run as "offset:bytes", or "none".
std::string described(const std::optional<LineRun>& run) {
  return run.has_value() ? std::to_string(run->offset) + ":" + std::string(run->bytes.data(), run->bytes.size())
                         : "none";
}

// Pieces of output, however cut, give one run of whole lines for each piece
// that ends a line, with its offset into the output; the open line stays.
TEST(LineRuns, CutPiecesIntoRunsOfWholeLines) {
  LineRuns runs(5, "ab");
  EXPECT_EQ(described(runs.cut("cd")), "none");
  EXPECT_EQ(described(runs.cut("e\nf\ng")), "5:abcde\nf\n");
  EXPECT_EQ(described(runs.cut("\n")), "13:g\n");
  EXPECT_EQ(described(runs.finish()), "none");
  EXPECT_EQ(described(runs.cut("h")), "none");
  EXPECT_EQ(described(runs.finish()), "15:h");
}

// The room of a huge open line leaves with its run: the cutter keeps none of it.
TEST(LineRuns, KeepNoRoomOfAHugeLine) {
  LineRuns runs(0, "");
  const std::string piece(a_read, 'x');
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(described(runs.cut(piece)), "none");
  }
  const std::optional<LineRun> run = runs.cut("x\nnext");
  EXPECT_EQ(run.has_value() ? run->bytes.size() : 0, 64 * a_read + 2);
  EXPECT_LT(runs.take_open_line().capacity(), a_read);
}

// Once every tape is taken, the output's end still waits for the caller to see it.
TEST(OutputThreads, LetTheEndOfTheOutputWait) {
  WrittenOutput output("[1]\n[2]", 1);
  std::unique_ptr<OutputThreads> threads = started(output);
  ASSERT_TRUE(threads);
  EXPECT_EQ(take_all(*threads, [](const Recorded&) {}).texts, 2U);
  EXPECT_TRUE(threads->tape_waiting());
}

TEST(OutputThreads, StopWhileWaitingForTheCaller) {
  WrittenOutput output(repeated(string_line(mib), 64), mib);
  std::unique_ptr<OutputThreads> threads = started(output);
  ASSERT_TRUE(threads);
  while (!threads->tape_waiting()) {
    wait_for_a_tape(*threads);
  }
  threads.reset();  // stops the threads, which may wait for room or for output
  SUCCEED();
}

}  // namespace
}  // namespace vurda
