// What the host and its keeper program say to each other over their socket,
// and how the host starts an agent through the keeper's gate.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vurda::keeper_protocol {

// The keeper's socket, on the number its program finds it at.
inline constexpr int keeper_socket = 3;

// The roles of the one program: `keep HOST-PID`, and `gate FD exact FILE
// ARGV...`, FILE a path the host found at the call.
inline constexpr const char* keep_role = "keep";
inline constexpr const char* gate_role = "gate";
inline constexpr const char* exact_file = "exact";

enum class Order : std::uint8_t { keep = 1, forget = 2 };

// One order from the host: small enough that a write of it is never split.
// A keep carries, where the system has them, a pidfd of the leader
// (SCM_RIGHTS), opened by the host while the leader was surely its own.
struct Record {
  std::int32_t order;
  std::int32_t pid;  // the leader, whose id is its group's too
  std::int64_t grace_milliseconds;
};

// Groups kept at once, at most.
inline constexpr std::size_t most_groups = 16384;

// The keeper's one message, once it runs and watches the host: its own id,
// or 0 and the error number that kept it from starting.
struct Hello {
  std::int32_t pid;
  std::int32_t error;
};

// The byte that opens a gate. A gate that runs nothing says why (the exec's
// error number, 4 bytes); the end of file that the agent's exec gives says
// that the agent runs.
inline constexpr char open_gate = 'g';

// The gate's exit status when it runs nothing.
inline constexpr int gate_not_opened = 127;

}  // namespace vurda::keeper_protocol
