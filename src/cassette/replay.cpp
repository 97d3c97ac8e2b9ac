/*
 * Plays one recorded interaction in place of the agent. replay_or_miss() redacts the arguments,
 * reads the timing and the cassette, and has match_interaction() choose; a miss comes back as
 * text, while a match goes to play_interaction(), which ends the process. The state file is what
 * separate replays share: the numbers in it are read, the choice made and its number appended
 * under one lock, before the first piece is written.
 */
#include "cassette/replay.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cassette/format.h"
#include "cassette/redaction.h"
#include "cassette/write_all.h"
#include "lib/descriptor.h"

namespace vurda {
namespace {

using Clock = std::chrono::steady_clock;

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t at = 0; at < texts.size(); ++at) {
    if (at > 0) {
      out += ", ";
    }
    append_json_string(out, texts[at]);
  }
  return out + "]";
}

std::string quoted(const std::string& text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// Positions that differ plus the gap in length: {"a", "b", "c"} against {"a", "x"} gives 1 + 1 =
// 2. Zero means the lists are equal, which match_interaction() relies on.
std::size_t differences(const std::vector<std::string>& left, const std::vector<std::string>& right) {
  // The smaller size is taken from the larger because an unsigned difference would wrap.
  std::size_t count = left.size() > right.size() ? left.size() - right.size() : right.size() - left.size();
  for (std::size_t at = 0; at < std::min(left.size(), right.size()); ++at) {
    count += left[at] == right[at] ? std::size_t{0} : std::size_t{1};
  }
  return count;
}

std::string first_difference(const std::vector<std::string>& recorded, const std::vector<std::string>& given) {
  for (std::size_t at = 0; at < std::min(recorded.size(), given.size()); ++at) {
    if (recorded[at] != given[at]) {
      return "argument " + std::to_string(at + 1) + " is " + quoted(recorded[at]) + " in the cassette, " +
             quoted(given[at]) + " here";
    }
  }
  if (recorded.size() != given.size()) {
    return "the cassette has " + std::to_string(recorded.size()) + " arguments, here there are " +
           std::to_string(given.size());
  }
  // Reached when the closest interaction has equal arguments but is incomplete or already played.
  return "none in the arguments";
}

// What cannot be written is dropped: the reader is gone (SIGPIPE ignored).
void write_out(int file, std::string_view bytes) noexcept { (void)write_all(file, bytes); }

// The clock is checked again after each sleep, so one that returns early is resumed; a time
// already past returns at once, and a late piece is not delayed further.
void sleep_until(Clock::time_point when) {
  while (Clock::now() < when) {
    std::this_thread::sleep_until(when);
  }
}

[[noreturn]] void end_as_recorded(const CassetteEnd& end) {
  if (end.signal == 0) {
    // _Exit() runs no destructors or exit handlers and flushes no streams; the pieces lose nothing
    // by it, as they went straight to the descriptors.
    std::_Exit(end.exit_code);
  }
  // Empty at first: as a whole mask it blocks nothing, which the stopped case needs. Otherwise it
  // gets just the one signal to unblock, since a blocked signal would stay pending and raise()
  // would return.
  sigset_t all;
  sigemptyset(&all);
  if (end.stopped) {
    // The host stopped the agent: so it must stop this one, with the
    // signals at their default actions.
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
      (void)std::signal(number, SIG_DFL);
    }
    (void)sigprocmask(SIG_SETMASK, &all, nullptr);
    // pause() returns once a handler has run, so it is repeated until a signal ends the process.
    for (;;) {
      (void)::pause();
    }
  }
  (void)std::signal(end.signal, SIG_DFL);
  sigaddset(&all, end.signal);
  (void)sigprocmask(SIG_UNBLOCK, &all, nullptr);
  (void)std::raise(end.signal);
  // A signal whose default action does not end a process.
  std::_Exit(128 + end.signal);
}

// The numbers VURDA_REPLAY_STATE lists; the file stays locked while `state` is open.
std::vector<std::size_t> read_played(int state) {
  std::vector<std::size_t> played;
  std::string text;
  char chunk[4096];
  (void)::lseek(state, 0, SEEK_SET);
  for (;;) {
    const ssize_t count = ::read(state, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(count));
  }
  std::size_t number = 0;
  // A number counts once a non-digit follows it: "3\n12\n" gives 3, then 1 * 10 + 2 = 12, while
  // digits at the very end without a newline are left out. Zero doubles as "no number yet", which
  // is free because interactions count from 1.
  for (const char digit : text) {
    if (digit >= '0' && digit <= '9') {
      number = number * 10 + static_cast<std::size_t>(digit - '0');
    } else if (number != 0) {
      played.push_back(number);
      number = 0;
    }
  }
  return played;
}

}  // namespace

Expected<ReplayTiming> replay_timing_from_environment() {
  const char* chosen = std::getenv("VURDA_REPLAY_TIMING");
  const std::string text = chosen == nullptr ? "" : chosen;
  if (text.empty() || text == "none") {
    return ReplayTiming{};
  }
  if (text == "recorded") {
    return ReplayTiming{1.0};
  }
  char* end = nullptr;
  const double scale = std::strtod(text.c_str(), &end);
  // Rejects text with no number at its start, anything left after it ("0.5x" stops at the x), and
  // zero or less. Writing !(scale > 0) also turns away NaN, which scale <= 0 would let through;
  // the upper limit excludes infinity.
  if (end == text.c_str() || *end != '\0' || !(scale > 0) || scale > 1e6) {
    return Failure{ErrorClass::value_error,
                   "VURDA_REPLAY_TIMING must be \"none\", \"recorded\" or a positive number, not " + quoted(text)};
  }
  return ReplayTiming{scale};
}

// One pass finds the match and prepares the report of a miss. With 1 in `played` and interactions
// 1 and 3 both equal to the arguments, 3 is returned. The pointer found refers into
// `interactions`, which must outlive the result.
ReplayMatch match_interaction(const std::vector<Interaction>& interactions, const std::vector<std::string>& arguments,
                              const std::vector<std::size_t>& played, const std::string& cassette) {
  const auto was_played = [&](const Interaction& interaction) {
    return std::find(played.begin(), played.end(), interaction.number) != played.end();
  };
  const Interaction* closest = nullptr;
  std::size_t closest_differences = 0;
  for (const Interaction& interaction : interactions) {
    const std::size_t count = differences(interaction.arguments, arguments);
    if (count == 0 && interaction.complete() && !was_played(interaction)) {
      return ReplayMatch{&interaction, {}};
    }
    // The strict comparison keeps the earliest of equally close interactions.
    if (closest == nullptr || count < closest_differences) {
      closest = &interaction;
      closest_differences = count;
    }
  }
  std::string miss = "vurda-replay: no interaction in the cassette " + cassette + " matches the arguments " +
                     quoted_list(arguments) + "\n";
  if (closest == nullptr) {
    return ReplayMatch{nullptr, miss + "closest: none, the cassette holds no interaction\n"};
  }
  miss += "closest: interaction " + std::to_string(closest->number) + " (line " + std::to_string(closest->line) + ") " +
          quoted_list(closest->arguments);
  if (!closest->complete()) {
    miss += ", incomplete: its recording did not end";
  } else if (was_played(*closest)) {
    miss += ", played already";
  }
  return ReplayMatch{nullptr, miss + "\nfirst difference: " + first_difference(closest->arguments, arguments) + "\n"};
}

void play_interaction(const Interaction& interaction, ReplayTiming timing, const std::string& cassette) {
  const std::optional<CassetteEnd>& end = interaction.end;
  if (!end) {
    write_out(STDERR_FILENO, "vurda-replay: an incomplete interaction cannot be played\n");
    std::_Exit(replay_miss_status);
  }
  const Clock::time_point started = Clock::now();
  const double scale = timing.scale.value_or(1.0);
  // Due times count from the start of the replay, not from the previous piece, so delays do not
  // add up: at scale 0.5, a piece recorded at 4 s is due 2 s after the start.
  const auto at = [&](double seconds) {
    return started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * scale));
  };
  for (const CassettePiece& piece : interaction.pieces) {
    if (timing.scale) {
      sleep_until(at(piece.seconds));
    }
    // Decoded only now, so when a record cannot be read the pieces before it have already been
    // written.
    Expected<std::string> bytes = piece_bytes(piece, cassette);
    if (!bytes) {
      write_out(STDERR_FILENO, "vurda-replay: " + bytes.error().message + "\n");
      std::_Exit(replay_miss_status);
    }
    write_out(piece.channel == CassettePiece::Channel::standard_output ? STDOUT_FILENO : STDERR_FILENO, *bytes);
  }
  if (timing.scale) {
    sleep_until(at(end->seconds));
  }
  end_as_recorded(*end);
}

// The patterns, the timing and the cassette are checked before the state file is opened, so an
// error in them neither creates that file nor marks anything as played.
std::string replay_or_miss(const std::string& cassette, std::vector<std::string> arguments) {
  Expected<Redaction> redaction = Redaction::from_environment();
  if (!redaction) {
    return "vurda-replay: VURDA_REDACT: " + redaction.error().message + "\n";
  }
  if (!redaction->empty()) {
    for (std::string& argument : arguments) {
      argument = redaction->apply(argument);
    }
  }
  Expected<ReplayTiming> timing = replay_timing_from_environment();
  if (!timing) {
    return "vurda-replay: " + timing.error().message + "\n";
  }
  Expected<Cassette> read = read_cassette(cassette);
  if (!read) {
    return "vurda-replay: " + read.error().message + "\n";
  }
  Descriptor state;
  std::vector<std::size_t> played;
  if (const char* state_path = std::getenv("VURDA_REPLAY_STATE"); state_path != nullptr && *state_path != '\0') {
    // A file created here is empty and reads as nothing played; O_APPEND puts each new number
    // after those already listed.
    state = Descriptor(::open(state_path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!state.is_open()) {
      return "vurda-replay: cannot open VURDA_REPLAY_STATE " + std::string(state_path) + ": " + std::strerror(errno) +
             "\n";
    }
    // Held until this process ends: replays at once take turns at choosing.
    while (::flock(state.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    played = read_played(state.get());
  }
  const ReplayMatch match = match_interaction(read->interactions, arguments, played, cassette);
  if (match.found == nullptr) {
    return match.miss;
  }
  // The number is recorded before playing so that the lock can go early: a waiting replay chooses
  // the next interaction while this one still plays. An interaction that then fails midway stays
  // listed as played.
  if (state.is_open()) {
    write_out(state.get(), std::to_string(match.found->number) + "\n");
    state.reset();  // and the lock with it
  }
  // `read` must still be alive here, as the pieces may point into its mapped text; this call does
  // not return, so nothing follows it.
  play_interaction(*match.found, *timing, cassette);
}

}  // namespace vurda
