// The agent's output read, and its lines read as JSON, on threads of their own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cassette/writer.h"
#include "lib/pipe.h"
#include "output/event_tapes.h"
#include "output/line_runs.h"

namespace vurda {

// How the reading ended, known once over().
struct OutputEnd {
  int error_number = 0;        // a read failed with this
  bool out_of_memory = false;  // recording the lines ran out of memory
};

// The processors this process may run on: those of its affinity mask where
// the system tells it, else every one online.
[[nodiscard]] std::size_t usable_processors() noexcept;

// Reads the agent's output on a thread that blocks the asynchronous signals
// and cuts it into runs of whole lines, which that thread and up to two
// helper threads (as the processors the process may run on allow) record on
// tapes in turn, so that reading JSON, the larger part of the work, runs on
// processors beside the caller's, who builds the events of the tapes in the
// output's order with EventObjects. The runs and tapes that wait, and those
// being recorded, hold 16 MiB at most (or one run larger than that, alone),
// beside the line being read, whatever the number of writers; then reading
// pauses until the caller takes a tape. Nothing here touches the
// interpreter, so every call may be made with its lock released.
class OutputThreads {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts reading `output`, a non-blocking descriptor that must stay open
  // until stop() or the output's end, going on from where `tapes` stands,
  // which it takes over; 0, or the error number of what failed (`tapes`
  // then stays). Requires that `tapes` found no bad byte. Each piece read is
  // copied into `record` too, when there is one.
  [[nodiscard]] static int start(int output, EventTapes& tapes, std::unique_ptr<OutputThreads>& started,
                                 std::shared_ptr<CassetteWriter> record = nullptr);

  OutputThreads(const OutputThreads&) = delete;
  OutputThreads& operator=(const OutputThreads&) = delete;
  // stop().
  ~OutputThreads();

  // The next tape in the output's order, or none yet.
  [[nodiscard]] std::optional<EventTape> take() noexcept;
  // A built tape, whose room the threads reuse.
  void give_back(EventTape tape) noexcept;
  // Readable whenever take() may give something.
  [[nodiscard]] int ready_descriptor() const noexcept { return ready_.read_end.get(); }
  // Whether a tape waits to be taken, or the end of the output (or of reading)
  // to be seen by the caller, as a descriptor at its end reads at once.
  [[nodiscard]] bool tape_waiting() const noexcept;
  // Whether every tape is taken and the output has ended, or reading failed.
  [[nodiscard]] bool over() noexcept;
  // How it ended; valid once over().
  [[nodiscard]] const OutputEnd& end() const noexcept { return end_; }
  // When the reading thread last read output, or last went back to waiting for it
  // after the caller had kept it waiting, or last handed over a tape; now while
  // a run of lines is being recorded, since that is output not yet handed over.
  [[nodiscard]] Clock::time_point last_output() const noexcept;

  // Whether this is the process that started the threads, not a forked child.
  [[nodiscard]] bool in_owner() const noexcept { return ::getpid() == owner_; }

  // Makes the threads stop and waits until they have. Tapes not taken stay.
  void stop() noexcept;

 private:
  OutputThreads(int output, EventTapes& tapes, MappedText open_line) noexcept;

  void read() noexcept;
  void help(std::size_t writer) noexcept;
  void read_all();
  void help_all(std::size_t writer);
  [[nodiscard]] bool hand_out(LineRun& run);
  [[nodiscard]] bool wait_for_room(std::unique_lock<std::mutex>& lock, std::size_t room);
  void record(LineRun& run, std::size_t writer);
  void hand_over(EventTape tape, std::size_t writer, std::size_t run_room, std::size_t run_size);
  void finish();
  void fail() noexcept;
  [[nodiscard]] EventTape spare_tape();
  void heard_output() noexcept;

  const int output_;
  Pipe ready_;    // the threads to the caller: a tape waits
  Pipe control_;  // the caller to the reading thread, waiting for output: stop
  pid_t owner_;   // the process whose threads they are
  std::unique_ptr<char[]> buffer_;
  std::shared_ptr<CassetteWriter> record_;
  std::size_t writers_;                              // the reading thread and its helpers
  std::array<EventTapes, most_tape_writers> tapes_;  // the reading thread's, then the helpers'
  LineRuns runs_cut_;

  mutable std::mutex mutex_;  // guards what follows
  // Each wakes only the thread that waits for it: one for every run handed
  // out or tape taken would wake them all.
  std::condition_variable room_freed_;                                 // the reading thread's
  std::array<std::condition_variable, most_tape_writers> runs_ready_;  // by helper
  std::array<std::deque<EventTape>, most_tape_writers> waiting_;       // by writer
  std::array<std::deque<LineRun>, most_tape_writers> runs_;            // for each helper
  std::vector<EventTape> spares_;
  std::size_t spare_room_ = 0;  // the bytes spares_ hold room for
  // The bytes of the runs handed out with the tapes they are recorded on, and of the tapes not yet taken.
  std::size_t waiting_room_ = 0;
  std::size_t tape_ratio_;     // the most bytes of tape per byte of a run so far
  std::size_t runs_made_ = 0;  // every run gives one tape
  std::size_t taken_ = 0;
  bool finished_ = false;  // no more runs
  bool stopping_ = false;
  OutputEnd end_;

  std::atomic<Clock::rep> last_output_;
  std::atomic<std::size_t> runs_parsing_{0};  // handed out, their tape not yet handed over
  std::atomic<bool> cutting_{false};          // the reading thread cuts what it read into runs
  std::thread reader_;
  std::array<std::thread, most_tape_writers - 1> helpers_;
};

}  // namespace vurda
