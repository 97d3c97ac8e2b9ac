// The agent's output read and recorded on a thread of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/event_tapes.h"
#include "agent/pipe.h"
#include "json/tape.h"

namespace vurda {

// How the output ended, known once the last tape is taken.
struct OutputEnd {
  int error_number = 0;      // a read failed with this
  bool out_of_memory = false;  // recording a line ran out of memory
  std::optional<std::string> invalid_utf8;  // the decoder error text of the first bad byte
};

// Reads the agent's output on a thread that blocks every signal, cutting it
// into lines and recording each line that reads as JSON on tapes, which the
// caller takes in order and builds with EventObjects: the reading and the
// reading of JSON run meanwhile, without the interpreter. A few tapes wait at
// most; then the thread stops reading until one is taken. Nothing here
// touches the interpreter, so every call may be made with its lock released.
class OutputThread {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts reading `output`, a non-blocking descriptor that must stay open
  // until stop() or the output's end, going on from where `tapes` stands,
  // which it takes over; 0, or the error number of what failed (`tapes`
  // then stays).
  [[nodiscard]] static int start(int output, EventTapes& tapes, std::unique_ptr<OutputThread>& started);

  OutputThread(const OutputThread&) = delete;
  OutputThread& operator=(const OutputThread&) = delete;
  // stop().
  ~OutputThread();

  // The oldest tape not yet taken, or none yet.
  [[nodiscard]] std::optional<JsonTape> take() noexcept;
  // A built tape, whose room the thread reuses.
  void give_back(JsonTape tape) noexcept;
  // Waits up to `milliseconds` for take() to give something; false when a signal came.
  bool wait(int milliseconds) const noexcept;
  // Readable whenever take() may give something.
  [[nodiscard]] int ready_descriptor() const noexcept { return ready_.read_end.get(); }
  // Whether every tape is taken and the output has ended (or failed).
  [[nodiscard]] bool over() noexcept;
  // How it ended; valid once over().
  [[nodiscard]] const OutputEnd& end() const noexcept { return end_; }
  // When the thread last read output, or last went back to waiting for it
  // after the caller had kept it waiting.
  [[nodiscard]] Clock::time_point last_output() const noexcept;

  // Makes the thread stop reading and waits until it has. Tapes not taken stay.
  void stop() noexcept;

 private:
  explicit OutputThread(int output) noexcept;

  void run() noexcept;
  void read_all();
  [[nodiscard]] bool wait_for_room();
  void hand_over(JsonTape& tape, bool last);
  [[nodiscard]] JsonTape spare_tape();
  void heard_output() noexcept;

  const int output_;
  Pipe ready_;    // the thread to the caller: a tape waits
  Pipe control_;  // the caller to the thread: room, or stop
  std::thread thread_;
  pid_t owner_;   // the process whose thread it is
  EventTapes tapes_;
  std::unique_ptr<char[]> buffer_;

  std::mutex mutex_;  // guards what follows
  std::deque<JsonTape> waiting_;
  std::vector<JsonTape> spares_;
  bool finished_ = false;
  bool stopping_ = false;
  OutputEnd end_;  // written before finished_

  std::atomic<Clock::rep> last_output_;
};

}  // namespace vurda
