// vurda-record: stands in for the agent, running it and recording what it did.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cassette/replay.h"
#include "cassette/writer.h"
#include "recorder.h"

namespace {

void say(std::string_view text) noexcept { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

// Set but empty counts as unset: an empty VURDA_RECORD_BIN still gives "codex".
std::string variable(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0' ? fallback : value;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string cassette = variable("VURDA_CASSETTE", "");
    if (cassette.empty()) {
      say("vurda-record: VURDA_CASSETTE names no cassette\n");
      return vurda::replay_miss_status;
    }
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // "new": what the cassette holds is replayed, the rest recorded.
    if (variable("VURDA_RECORD_MODE", "") == "new") {
      (void)vurda::replay_or_miss(cassette, arguments);
    }
    // In "new" mode this is reached only if replay_or_miss came back without ending the process.
    // The redaction is read before the cassette is opened, so a bad VURDA_REDACT stops the run
    // with the cassette not yet opened for writing.
    vurda::Expected<vurda::Redaction> redaction = vurda::Redaction::from_environment();
    if (!redaction) {
      say("vurda-record: VURDA_REDACT: " + redaction.error().message + "\n");
      return vurda::replay_miss_status;
    }
    vurda::Expected<std::shared_ptr<vurda::CassetteWriter>> writer =
        vurda::CassetteWriter::open(cassette, std::move(*redaction));
    if (!writer) {
      say("vurda-record: " + writer.error().message + "\n");
      return vurda::replay_miss_status;
    }
    // Comes back only on failure, such as an agent that cannot start. Otherwise record_agent
    // leaves through a raised signal or _Exit, so `writer` is never destroyed on that path.
    return vurda::record_agent(variable("VURDA_RECORD_BIN", "codex"), arguments, **writer);
  } catch (...) {  // only making room can fail
    // A literal, so reporting the lack of memory needs none.
    say("vurda-record: out of memory\n");
  }
  return vurda::replay_miss_status;
}
