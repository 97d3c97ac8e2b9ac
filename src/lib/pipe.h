// A pipe whose two ends the host owns.
#pragma once

#include "lib/descriptor.h"

namespace vurda {

struct Pipe {
  Descriptor read_end;
  Descriptor write_end;
};

// A new pipe, both ends closed on exec; 0, or the error number of the failure.
[[nodiscard]] int open_pipe(Pipe& pipe) noexcept;

// A connected pair of local stream sockets, both closed on exec, that never
// raise SIGPIPE (send with MSG_NOSIGNAL where there is one); 0, or the error number.
[[nodiscard]] int open_socket_pair(Descriptor& one, Descriptor& other) noexcept;

// Makes reads and writes of `fd` fail rather than wait; 0, or the error number.
[[nodiscard]] int make_nonblocking(int fd) noexcept;

}  // namespace vurda
