// What the host and its keeper program say to each other over their socket,
// and how the host starts an agent through the keeper's gate.
#pragma once

#include <cstdint>

namespace vurda::keeper_protocol {

// The keeper's socket, on the number its program finds it at.
inline constexpr int keeper_socket = 3;

// The roles of the one program: `keep HOST-PID`, and `gate FD exact FILE
// ARGV...` or `gate FD search PATH FILE ARGV...`.
inline constexpr const char* keep_role = "keep";
inline constexpr const char* gate_role = "gate";
inline constexpr const char* exact_file = "exact";
inline constexpr const char* search_path = "search";

enum class Order : std::int32_t { keep = 1, forget = 2 };

// One order from the host: small enough that a write of it is never split.
struct Record {
  std::int32_t order;
  std::int32_t pid;  // the leader, whose id is its group's too
  std::int64_t grace_milliseconds;
};

// The keeper's answer to each keep, once it holds the group: error 0, or
// the error number that left it unkept. Its first message, pid 0, says that
// it runs and watches the host.
struct Answer {
  std::int32_t pid;
  std::int32_t error;
};

// The byte that opens a gate; the gate then answers, on the same socket,
// only if the agent could not be executed: its error number, 4 bytes.
inline constexpr char open_gate = 'g';

// The gate's exit status when it runs nothing: its host closed the gate, or
// the agent could not be executed.
inline constexpr int gate_not_opened = 127;

}  // namespace vurda::keeper_protocol
