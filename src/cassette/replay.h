// Replaying a cassette as the agent: the interaction the arguments match,
// played to standard output and standard error, then ended as recorded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cassette/reader.h"
#include "lib/expected.h"

namespace vurda {

// The exit status of a replay that found no interaction to play, or a
// cassette it could not read: a status no recorded agent is likely to end with.
inline constexpr int replay_miss_status = 86;

// How fast the pieces come: at once, or at their recorded times multiplied by `scale`.
struct ReplayTiming {
  std::optional<double> scale;
};

// VURDA_REPLAY_TIMING: unset, empty or "none" at once; "recorded" as
// recorded; a positive number scales the recorded times (0.5 twice as fast).
[[nodiscard]] Expected<ReplayTiming> replay_timing_from_environment();

// The interaction `arguments` take: the first complete one, in the
// cassette's order, with the same arguments that `played` does not hold.
// Else the report of the miss: the cassette, the arguments, the closest
// interaction and the first difference.
struct ReplayMatch {
  const Interaction* found = nullptr;
  std::string miss;
};
[[nodiscard]] ReplayMatch match_interaction(const std::vector<Interaction>& interactions,
                                            const std::vector<std::string>& arguments,
                                            const std::vector<std::size_t>& played, const std::string& cassette);

// Plays `interaction` (standard output on 1, standard error on 2, in the
// recorded order) and ends this process as the agent ended: the same exit
// code, the same signal raised on itself, or, for an agent the host was
// stopping, a wait for the host's signal.
// A piece whose record cannot be read ends the replay there, as a miss.
[[noreturn]] void play_interaction(const Interaction& interaction, ReplayTiming timing, const std::string& cassette);

// The whole replay of VURDA_CASSETTE for these arguments (redacted by
// VURDA_REDACT first, as they were when recorded); with VURDA_REPLAY_STATE,
// a file that lists the interactions played, each is played once, in
// order. Returns only when nothing is played, with the text for standard error.
[[nodiscard]] std::string replay_or_miss(const std::string& cassette, std::vector<std::string> arguments);

}  // namespace vurda
