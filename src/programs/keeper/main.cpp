// vurda's keeper program, shipped in the package beside the extension and
// started by it, never found along PATH. One program, two roles: the keeper
// of a host's agents, and the gate each agent is started through.
#include <cstdlib>
#include <cstring>

#include "process/keeper_protocol.h"
#include "programs/keeper/gate.h"
#include "programs/keeper/keep.h"

int main(int argc, char** argv) {
  using vurda::keeper_protocol::gate_role;
  using vurda::keeper_protocol::keep_role;
  if (argc == 3 && std::strcmp(argv[1], keep_role) == 0) {
    return vurda::keeper::keep_for(static_cast<pid_t>(std::atol(argv[2])));
  }
  if (argc >= 2 && std::strcmp(argv[1], gate_role) == 0) {
    return vurda::keeper::pass_gate(argc - 2, argv + 2);
  }
  return 2;
}
