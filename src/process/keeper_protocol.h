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
// A keep of an agent waiting at its gate carries the host's end of the
// gate's socket (SCM_RIGHTS), which the keeper opens once it holds the group.
struct Record {
  std::int32_t order;
  std::int32_t pid;  // the leader, whose id is its group's too
  std::int64_t grace_milliseconds;
};

// The keeper's one message, once it runs and watches the host: its own id,
// or 0 and the error number that kept it from starting.
struct Hello {
  std::int32_t pid;
  std::int32_t error;
};

// What the keeper writes into a gate: the byte that opens it, or the byte
// that refuses it followed by the error number (4 bytes) that left the
// group unkept.
inline constexpr char open_gate = 'g';
inline constexpr char refuse_gate = 'r';

// What a gate tells the host when it runs nothing; the end of file that the
// agent's exec gives says that the agent runs.
enum class GateEnd : std::int32_t { exec_failed = 1, refused = 2 };
struct GateReport {
  std::int32_t end;
  std::int32_t error;
};

// The gate's exit status when it runs nothing.
inline constexpr int gate_not_opened = 127;

}  // namespace vurda::keeper_protocol
