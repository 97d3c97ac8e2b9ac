// vurda-replay: stands in for the agent, playing what a cassette recorded.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cassette/replay.h"

namespace {

void say(std::string_view text) noexcept { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

}  // namespace

int main(int argc, char** argv) {
  try {
    const char* cassette = std::getenv("VURDA_CASSETTE");
    if (cassette == nullptr || *cassette == '\0') {
      say("vurda-replay: VURDA_CASSETTE names no cassette\n");
      return vurda::replay_miss_status;
    }
    say(vurda::replay_or_miss(cassette, std::vector<std::string>(argv + 1, argv + argc)));
  } catch (...) {  // only making room can fail
    say("vurda-replay: out of memory\n");
  }
  return vurda::replay_miss_status;
}
