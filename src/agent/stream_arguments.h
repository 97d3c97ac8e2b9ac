// The command line a stream gives the agent.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace vurda {

// "--json-events", "--json-result" unless `result_flag` is false, the
// caller's own options for the agent, and the prompt last: the agent reads
// its options before the prompt, and vurda's flags stay where run puts them.
// A U+0000 in any of them is refused when the agent is started, with run's
// start failure for the prompt ("nul byte found in provided data").
[[nodiscard]] inline std::vector<std::string> stream_arguments(bool result_flag, std::span<const std::string> options,
                                                               const std::string& prompt) {
  std::vector<std::string> arguments;
  arguments.reserve(options.size() + 3);
  arguments.emplace_back("--json-events");
  if (result_flag) {
    arguments.emplace_back("--json-result");
  }
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(prompt);
  return arguments;
}

}  // namespace vurda
