// Writes one interaction with the agent into a cassette as it happens.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cassette/redaction.h"
#include "lib/descriptor.h"
#include "lib/expected.h"

namespace vurda {

// A line redacted by the caller: its bytes (without the "\n") in, what is
// recorded for them out; none ends the recording.
using LineRedactor = std::function<std::optional<std::string>(std::string_view)>;

// Opens `path` for appending, making it if need be (`made` then); 0, or the error number.
[[nodiscard]] int open_cassette_file(const std::string& path, Descriptor& file, bool& made) noexcept;

// Each record is one line, written with one write() as soon as it is made,
// without a buffer of its own: a host killed meanwhile leaves every earlier
// record whole, and the interaction without its end, which marks it
// incomplete. The calls may come from several threads (the output's reader,
// the caller's for the standard error and the end); they take turns.
class CassetteWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates `path` if need be and appends to it; the first line when it is empty.
  [[nodiscard]] static Expected<std::shared_ptr<CassetteWriter>> open(const std::string& path, Redaction redaction);
  // Writes at `file`'s own offset; the first line when it is an empty
  // regular file or no regular file at all (a pipe: each recording is whole).
  // `made`: the path of the file, when opening it made it; it is removed
  // again if no interaction began (the agent did not start).
  [[nodiscard]] static Expected<std::shared_ptr<CassetteWriter>> adopt(Descriptor file, Redaction redaction,
                                                                       std::string made = {});

  CassetteWriter(Descriptor file, Redaction redaction) noexcept;
  // Lets the background thread write what is queued, and waits for it.
  ~CassetteWriter();
  CassetteWriter(const CassetteWriter&) = delete;
  CassetteWriter& operator=(const CassetteWriter&) = delete;

  // From now on the pieces are written by a thread of the writer's own, which
  // blocks the asynchronous signals: output() and errors() only queue a copy
  // (waiting while 4 MiB wait, as a write to a slow file would), so that
  // encoding them costs the reading thread nothing. Without a thread, the
  // writing stays on the callers'.
  void write_in_background() noexcept;
  // Instead, before begin(): the caller redacts with a function of its own,
  // on its thread. begin(), output(), errors() and end() then only queue
  // (at most 4 MiB; more ends the recording), and drain() writes.
  void redact_on_caller() noexcept;
  [[nodiscard]] bool redacts_on_caller() const noexcept;
  // Writes what is queued, each argument and each whole line through
  // `redact` (the last line without its "\n" at the end), then the end. Only
  // one thread drains at a time; a call while another drains does nothing.
  void drain(const LineRedactor& redact);

  // An interaction's first record: the arguments after the program name.
  // Times are counted from here; an interaction still open is left incomplete.
  void begin(std::span<const std::string> arguments) noexcept;
  // The next bytes of the agent's standard output, or of its standard error.
  void output(std::string_view bytes) noexcept;
  void errors(std::string_view bytes) noexcept;
  // The end: the exit code, or minus the signal's number; `stopped` when the
  // host had begun to stop the agent. Only the first call writes, once every
  // piece queued before it is written.
  void end(int returncode, bool stopped) noexcept;

  // The error number of the first write that failed (ENOMEM: no room), or 0;
  // nothing more is written after it.
  [[nodiscard]] int error_number() const noexcept;

 private:
  enum Channel : std::uint8_t { standard_output, standard_error };

  struct Queued {
    Channel channel;
    Clock::time_point at;
    std::string bytes;
  };

  void piece(Channel channel, std::string_view bytes);
  void encode_piece(Channel channel, std::string_view bytes, Clock::time_point now);
  void work() noexcept;
  // `text`: whether the bytes are UTF-8, when that is known.
  void write_piece(Channel channel, std::string_view bytes, Clock::time_point now, std::optional<bool> text = {});
  void flush_held(Clock::time_point now);
  void write_arguments(std::span<const std::string> arguments);
  void write_end(int returncode, bool stopped, Clock::time_point now);
  // The whole lines of held_[channel] and `bytes`, each through `redact`; the rest is held.
  [[nodiscard]] std::optional<std::string> redact_lines(Channel channel, std::string_view bytes,
                                                        const LineRedactor& redact);
  void drain_taken(const LineRedactor& redact, std::deque<Queued>& pieces);
  void write_line();
  [[nodiscard]] double seconds(Clock::time_point now) const noexcept;

  mutable std::mutex mutex_;         // guards what follows, but for what only the thread touches while it runs
  std::condition_variable queued_;   // to the thread: a piece, or the stop
  std::condition_variable written_;  // from the thread: room, or nothing left
  std::deque<Queued> queue_;
  std::vector<std::string> spares_;  // written pieces' room, for the next copies
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;  // the thread writes a piece it took
  bool stopping_ = false;
  std::thread worker_;
  pid_t owner_;
  // The file and the encoding's state: the callers' under the lock, or the
  // thread's while it runs and the callers' again once it has written all.
  Descriptor file_;
  Redaction redaction_;
  Clock::time_point started_;
  // Bytes held back for the next piece: with redaction, those after the last
  // "\n" (a pattern sees whole lines); without, a character cut in two.
  std::array<std::string, 2> held_;
  std::string line_;  // the record being written, its room kept
  bool begun_ = false;
  // With redact_on_caller(): what waits for drain() beside the pieces.
  bool caller_redacts_ = false;
  bool draining_ = false;
  std::optional<std::vector<std::string>> arguments_waiting_;
  struct End {
    int returncode;
    bool stopped;
    Clock::time_point at;
  };
  std::optional<End> end_waiting_;
  bool ended_ = false;
  std::atomic<int> error_number_{0};
  std::string made_;
};

}  // namespace vurda
