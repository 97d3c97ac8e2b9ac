// Which descriptors a started child gets, as posix_spawn file actions.
#pragma once

#include <spawn.h>

#include <span>

namespace vurda {

// The child's standard streams and what else it keeps. Every descriptor
// named here is the host's; none of them changes in the host.
struct ChildDescriptors {
  int input = -1;   // put on 0
  int output = -1;  // put on 1
  int error = -1;   // put on 2; -1 leaves the host's 2 to the child
  // Whether every other descriptor is closed in the child, as subprocess does
  // by default; `keep` names those that stay open (and inheritable) there.
  bool close_others = false;
  std::span<const int> keep;
  // Linux: each inheritable descriptor closed by an action of its own even
  // where the C library can close a range, as older ones must; for the tests
  // of that way. macOS has one way only.
  bool close_one_by_one = false;
};

// Adds the file actions (and, on macOS, the spawn flag in `flags`) that give
// the child exactly `wiring`. Returns 0 or an error number.
//
// Nothing in the host is changed, not even a descriptor's close-on-exec flag:
// another thread may be starting a child of its own meanwhile. Where the C
// library can close a range in the child (posix_spawn_file_actions_addclosefrom_np,
// glibc 2.34) the descriptors above the highest kept one are closed that way;
// below it, and where it cannot, each inheritable descriptor open at this
// moment is closed by an action of its own. macOS closes all but the named
// ones itself (POSIX_SPAWN_CLOEXEC_DEFAULT).
[[nodiscard]] int add_descriptor_actions(posix_spawn_file_actions_t& actions, short& flags,
                                         const ChildDescriptors& wiring);

}  // namespace vurda
