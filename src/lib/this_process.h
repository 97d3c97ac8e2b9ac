// This process's id, kept so that asking costs no system call.
#pragma once

#include <sys/types.h>

namespace vurda {

// getpid(), right in a forked child too: a fork handler renews it.
[[nodiscard]] pid_t this_process() noexcept;

}  // namespace vurda
