// The agent's output as a stream takes it: tapes of recorded lines, read on
// the caller's thread or on threads of their own, behind one interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "cassette/writer.h"
#include "lib/descriptor.h"
#include "lib/failure.h"
#include "output/event_tapes.h"
#include "output/output_threads.h"

namespace vurda {

// What one look at the output gave.
struct OutputTake {
  enum class Kind : std::uint8_t { tape, nothing, end, failure };
  Kind kind = Kind::nothing;
  EventTape tape;   // kind == tape
  Failure failure;  // kind == failure
  // kind == tape: the read filled the buffer, so the agent writes faster than
  // the caller reads, and the process may run on processors enough for the
  // threads to serve better.
  bool full = false;
};

class StreamOutput {
 public:
  using Clock = std::chrono::steady_clock;

  StreamOutput() = default;
  StreamOutput(const StreamOutput&) = delete;
  StreamOutput& operator=(const StreamOutput&) = delete;
  virtual ~StreamOutput() = default;

  // Without waiting: the next tape in the output's order, nothing yet, the
  // end once every tape is taken, or a failure of the reading.
  [[nodiscard]] virtual OutputTake take() noexcept = 0;
  // A built tape, whose room serves again.
  virtual void give_back(EventTape tape) noexcept = 0;
  // Readable whenever take() may give something.
  [[nodiscard]] virtual int descriptor() const noexcept = 0;
  // Whether output the agent wrote waits to be read or recorded.
  [[nodiscard]] virtual bool waiting() const noexcept = 0;
  // When output last came.
  [[nodiscard]] virtual Clock::time_point last_output() const noexcept = 0;
  // Stops whatever reads the output on threads of its own and waits for it;
  // every descriptor stays open.
  virtual void stop_reading() noexcept {}
};

// Reads and records on the caller's thread, one buffer's worth per take().
class OutputReadHere final : public StreamOutput {
 public:
  OutputReadHere(Descriptor output, Clock::time_point started);
  // The output to read, for one made before its agent started.
  void attach(Descriptor output, Clock::time_point started) noexcept {
    output_ = std::move(output);
    last_output_ = started;
  }

  [[nodiscard]] OutputTake take() noexcept override;
  void give_back(EventTape tape) noexcept override { spare_ = std::move(tape); }
  [[nodiscard]] int descriptor() const noexcept override { return ended_ ? -1 : output_.get(); }
  [[nodiscard]] bool waiting() const noexcept override;
  [[nodiscard]] Clock::time_point last_output() const noexcept override { return last_output_; }

  // Every piece read is copied into `cassette` too, here and on the threads.
  void record_to(std::shared_ptr<CassetteWriter> cassette) noexcept { record_ = std::move(cassette); }

  // Hands the reading over to threads, which go on from where this stands; an
  // error number when they could not start, and reading goes on here.
  [[nodiscard]] int start_threads(std::unique_ptr<StreamOutput>& started);

 private:
  Descriptor output_;
  EventTapes tapes_;
  EventTape spare_;
  std::unique_ptr<char[]> buffer_;
  Clock::time_point last_output_;
  bool threads_fit_;  // the processors this process may use, looked at once: threads would serve
  std::shared_ptr<CassetteWriter> record_;
  bool ended_ = false;
};

// The reading threads (OutputThreads), which own the descriptor until they have stopped.
class OutputReadByThreads final : public StreamOutput {
 public:
  OutputReadByThreads(Descriptor output, std::unique_ptr<OutputThreads> threads,
                      Clock::time_point last_output) noexcept;
  // Stops the threads and waits for them; a forked child's copy only lets go of them.
  ~OutputReadByThreads() override;
  OutputReadByThreads(const OutputReadByThreads&) = delete;
  OutputReadByThreads& operator=(const OutputReadByThreads&) = delete;

  [[nodiscard]] OutputTake take() noexcept override;
  void give_back(EventTape tape) noexcept override { threads_->give_back(std::move(tape)); }
  [[nodiscard]] int descriptor() const noexcept override { return threads_->ready_descriptor(); }
  [[nodiscard]] bool waiting() const noexcept override { return threads_->tape_waiting(); }
  [[nodiscard]] Clock::time_point last_output() const noexcept override;
  void stop_reading() noexcept override { threads_->stop(); }

 private:
  Descriptor output_;
  std::unique_ptr<OutputThreads> threads_;
  Clock::time_point started_output_;
};

}  // namespace vurda
