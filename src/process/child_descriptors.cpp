#include "process/child_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#ifndef __APPLE__
#include <dlfcn.h>
#endif

namespace vurda {
namespace {

#ifdef __APPLE__

// Everything not named by an action closes at exec; the copies' targets are
// named by their dup2 actions.
int close_the_rest(posix_spawn_file_actions_t& actions, short& flags, const ChildDescriptors& wiring) {
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
  // The host's 2 only while it is open: asked to inherit a closed one, the spawn fails.
  if (wiring.error < 0 && ::fcntl(STDERR_FILENO, F_GETFD) >= 0) {
    if (int error = posix_spawn_file_actions_addinherit_np(&actions, STDERR_FILENO); error != 0) {
      return error;
    }
  }
  return 0;
}

#else

int highest_target(std::span<const ChildCopy> keep) {
  int highest = STDERR_FILENO;
  for (const ChildCopy& each : keep) {
    highest = std::max(highest, each.target);
  }
  return highest;
}

bool targeted(std::span<const ChildCopy> keep, int fd) {
  return std::any_of(keep.begin(), keep.end(), [fd](const ChildCopy& each) { return each.target == fd; });
}

using AddClosefrom = int (*)(posix_spawn_file_actions_t*, int);

// Looked up at run time: the call came in glibc 2.34, and the module loads on 2.17.
AddClosefrom find_add_closefrom() noexcept {
  static const AddClosefrom found =
      reinterpret_cast<AddClosefrom>(dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addclosefrom_np"));
  return found;
}

// The descriptors open now, from /proc/self/fd where it is mounted, else by
// asking each number up to the limit.
std::vector<int> open_descriptors() {
  std::vector<int> found;
  if (DIR* listing = ::opendir("/proc/self/fd"); listing != nullptr) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd != own) {
        found.push_back(static_cast<int>(fd));
      }
    }
    ::closedir(listing);
    return found;
  }
  rlimit limit{};
  const rlim_t most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 20)
                          : rlim_t{1} << 16;
  for (int fd = 0; static_cast<rlim_t>(fd) < most; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) {
      found.push_back(fd);
    }
  }
  return found;
}

int close_the_rest(posix_spawn_file_actions_t& actions, short& /*flags*/, const ChildDescriptors& wiring) {
  const int highest = highest_target(wiring.keep);
  // Below the highest target, every number that is none: whatever another
  // thread opens or makes inheritable meanwhile stays out of the child.
  for (int fd = STDERR_FILENO + 1; fd < highest; ++fd) {
    if (!targeted(wiring.keep, fd)) {
      if (int error = posix_spawn_file_actions_addclose(&actions, fd); error != 0) {
        return error;
      }
    }
  }
  // At the top of the descriptor limit nothing is above to close, and the
  // C library refuses a range that begins past it.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(highest) + 1 >= limit.rlim_cur) {
    return 0;
  }
  if (const AddClosefrom add_closefrom = wiring.close_one_by_one ? nullptr : find_add_closefrom();
      add_closefrom != nullptr) {
    return add_closefrom(&actions, highest + 1);
  }
  for (const int fd : open_descriptors()) {
    if (fd > highest) {
      const int descriptor_flags = ::fcntl(fd, F_GETFD);
      if (descriptor_flags >= 0 && (descriptor_flags & FD_CLOEXEC) == 0) {
        if (int error = posix_spawn_file_actions_addclose(&actions, fd); error != 0) {
          return error;
        }
      }
    }
  }
  return 0;
}

#endif

}  // namespace

int add_descriptor_actions(posix_spawn_file_actions_t& actions, short& flags, const ChildDescriptors& wiring) {
  // Standard error given as the host's 0 or 1 is copied before those are
  // replaced, so that it is what the host has there, not the new pipe.
  const bool error_first = wiring.error >= 0 && wiring.error < STDERR_FILENO;
  if (error_first) {
    if (int error = posix_spawn_file_actions_adddup2(&actions, wiring.error, STDERR_FILENO); error != 0) {
      return error;
    }
  }
  if (int error = posix_spawn_file_actions_adddup2(&actions, wiring.input, STDIN_FILENO); error != 0) {
    return error;
  }
  if (int error = posix_spawn_file_actions_adddup2(&actions, wiring.output, STDOUT_FILENO); error != 0) {
    return error;
  }
  if (wiring.error >= 0 && !error_first) {
    if (int error = posix_spawn_file_actions_adddup2(&actions, wiring.error, STDERR_FILENO); error != 0) {
      return error;
    }
  }
  // A copy put on its target is inheritable there, whatever the source's flag.
  for (const ChildCopy& each : wiring.keep) {
    if (int error = posix_spawn_file_actions_adddup2(&actions, each.source, each.target); error != 0) {
      return error;
    }
  }
  return wiring.close_others ? close_the_rest(actions, flags, wiring) : 0;
}

}  // namespace vurda
