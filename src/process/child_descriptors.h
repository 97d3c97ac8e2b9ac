// Which descriptors a started child gets, as posix_spawn file actions.
#pragma once

#include <spawn.h>

#include <span>

namespace vurda {

// A descriptor of the host's (`source`) that the child has as `target`.
struct ChildCopy {
  int source = -1;
  int target = -1;
};

// The child's standard streams and what else it keeps. Every descriptor
// named here is the host's; none of them changes in the host.
struct ChildDescriptors {
  int input = -1;   // put on 0
  int output = -1;  // put on 1
  int error = -1;   // put on 2; -1 leaves the host's 2 to the child
  // Whether every other descriptor is closed in the child, as subprocess does
  // by default; `keep` names what the child has besides 0, 1 and 2.
  bool close_others = false;
  // Each source is 3 or above and is no target of another: the copies a
  // launch takes at its call.
  std::span<const ChildCopy> keep;
  // Linux: the descriptors above the highest target closed by an action each
  // even where the C library can close a range, as older ones must; for the
  // tests of that way. macOS has one way only.
  bool close_one_by_one = false;
};

// Adds the file actions (and, on macOS, the spawn flag in `flags`) that give
// the child exactly `wiring`. Returns 0 or an error number.
//
// Nothing in the host is changed, and nothing of the host's descriptor table
// is read where the C library can close a range in the child
// (posix_spawn_file_actions_addclosefrom_np, glibc 2.34): every number from 3
// to the highest target that is no target is closed by an action of its own
// (one that is not open is no error), and the rest by the range. Older C
// libraries close each inheritable descriptor above the highest target found
// open now. macOS closes all but the named ones itself
// (POSIX_SPAWN_CLOEXEC_DEFAULT).
[[nodiscard]] int add_descriptor_actions(posix_spawn_file_actions_t& actions, short& flags,
                                         const ChildDescriptors& wiring);

}  // namespace vurda
