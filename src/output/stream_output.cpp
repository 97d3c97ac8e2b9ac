#include "output/stream_output.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "lib/wait_set.h"
#include "messages/messages.h"
#include "messages/os_error.h"

namespace vurda {
namespace {

// One read's worth: the buffer serves every read, and it bounds the work done
// between two looks at the deadlines (some 1 ms). A quarter of the pipe, as the
// reading thread reads: on one or two processors this is the only reading, and each
// read costs a step of the caller's and a turn of the pipe's lock.
constexpr std::size_t read_size = std::size_t{1} << 18;

// Below this many, the caller reads alone: with the agent writing beside it,
// reading threads there cost more processor time than they save in wall time.
constexpr std::size_t processors_for_threads = 3;

Failure read_failure(int error_number) {
  return Failure::internal_fault(agent_detail(AgentDetail::read_failed, {os_error_text(error_number)}));
}

OutputTake take_of(OutputTake::Kind kind) {
  OutputTake got;
  got.kind = kind;
  return got;
}

OutputTake failure_take(Failure failure) {
  OutputTake got = take_of(OutputTake::Kind::failure);
  got.failure = std::move(failure);
  return got;
}

OutputTake tape_take(EventTape tape) {
  OutputTake got = take_of(OutputTake::Kind::tape);
  got.tape = std::move(tape);
  return got;
}

}  // namespace

OutputReadHere::OutputReadHere(Descriptor output, Clock::time_point started)
    : output_(std::move(output)),
      buffer_(new char[read_size]),  // NOLINT(cppcoreguidelines-owning-memory): not zeroed, unlike make_unique
      last_output_(started),
      threads_fit_(usable_processors() >= processors_for_threads) {}

bool OutputReadHere::waiting() const noexcept {
  // The output's end, once read, waits for the caller as a tape does.
  return ended_ || readable_now(output_.get());
}

OutputTake OutputReadHere::take() noexcept {
  if (ended_) {
    return take_of(OutputTake::Kind::end);
  }
  const ssize_t count = ::read(output_.get(), buffer_.get(), read_size);
  if (count < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return OutputTake{};
    }
    return failure_take(read_failure(errno));
  }
  OutputTake got = tape_take(std::move(spare_));
  got.tape.clear();
  // The end of the output is output too.
  last_output_ = Clock::now();
  try {
    if (count > 0) {
      if (record_) record_->output(std::string_view(buffer_.get(), static_cast<std::size_t>(count)));
      tapes_.receive(std::string_view(buffer_.get(), static_cast<std::size_t>(count)), got.tape);
      // On one or two processors, threads could only take turns with the
      // caller and the agent, and their hand-overs would cost processor time.
      got.full = static_cast<std::size_t>(count) == read_size && !tapes_.invalid_utf8() && threads_fit_;
    } else {
      tapes_.finish(got.tape);
      ended_ = true;
      output_.reset();
      buffer_.reset();
    }
  } catch (...) {  // only making room can fail
    return failure_take(Failure::out_of_memory());
  }
  return got;
}

int OutputReadHere::start_threads(std::unique_ptr<StreamOutput>& started) {
  std::unique_ptr<OutputThreads> threads;
  try {
    if (const int error = OutputThreads::start(output_.get(), tapes_, threads, record_); error != 0) {
      return error;
    }
  } catch (...) {  // only making room can fail, before the threads hold anything
    return ENOMEM;
  }
  started = std::make_unique<OutputReadByThreads>(std::move(output_), std::move(threads), last_output_);
  return 0;
}

OutputReadByThreads::OutputReadByThreads(Descriptor output, std::unique_ptr<OutputThreads> threads,
                                         Clock::time_point last_output) noexcept
    : output_(std::move(output)), threads_(std::move(threads)), started_output_(last_output) {}

OutputReadByThreads::~OutputReadByThreads() {
  if (!threads_->in_owner()) {
    // A forked child's copy: its threads, and whatever waits on its locks,
    // are the parent's, so nothing of it may be waited for or destroyed.
    (void)threads_.release();  // NOLINT(bugprone-unused-return-value)
    return;
  }
  threads_->stop();
}

StreamOutput::Clock::time_point OutputReadByThreads::last_output() const noexcept {
  return std::max(started_output_, threads_->last_output());
}

OutputTake OutputReadByThreads::take() noexcept {
  if (std::optional<EventTape> tape = threads_->take()) {
    return tape_take(std::move(*tape));
  }
  if (!threads_->over()) {
    return OutputTake{};
  }
  const OutputEnd& end = threads_->end();
  if (end.out_of_memory) {
    return failure_take(Failure::out_of_memory());
  }
  if (end.error_number != 0) {
    return failure_take(read_failure(end.error_number));
  }
  return take_of(OutputTake::Kind::end);
}

}  // namespace vurda
