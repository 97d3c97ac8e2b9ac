// Where the agent's standard output goes while it is read.
#pragma once

#include <string_view>

namespace vurda {

// Takes the agent's standard output piece by piece, as it is read.
class OutputSink {
 public:
  OutputSink() = default;
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;
  virtual ~OutputSink() = default;

  // The next bytes of the output; they are gone once this returns. May throw
  // std::bad_alloc, and the agent is reaped all the same.
  virtual void receive(std::string_view bytes) = 0;
};

}  // namespace vurda
