#include "lib/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vurda {

int open_pipe(Pipe& pipe) noexcept {
  int fds[2];
#ifdef VURDA_HAVE_PIPE2
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return errno;
  }
  pipe = Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
#else
  // No pipe2 here (macOS 11): the ends are marked one by one.
  if (::pipe(fds) != 0) {
    return errno;
  }
  pipe = Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      return errno;
    }
  }
#endif
  return 0;
}

int make_nonblocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return errno;
  }
  return 0;
}

}  // namespace vurda
