/*
 * Creates pipes and local socket pairs and switches a descriptor to non-blocking mode. Each
 * function reads errno straight after the failed system call and returns it, so 0 means success.
 * If creation itself fails, the caller's objects stay untouched.
 */
#include "lib/pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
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
  // Handed over before the marking, so that when fcntl fails the caller's Pipe already holds both
  // ends.
  pipe = Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      return errno;
    }
  }
#endif
  return 0;
}

int open_socket_pair(Descriptor& one, Descriptor& other) noexcept {
  int ends[2];
#ifdef SOCK_CLOEXEC
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return errno;
  }
  one = Descriptor(ends[0]);
  other = Descriptor(ends[1]);
#else
  // No SOCK_CLOEXEC here (macOS): the ends are marked one by one.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
    return errno;
  }
  one = Descriptor(ends[0]);
  other = Descriptor(ends[1]);
  for (const int fd : ends) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      return errno;
    }
  }
#endif
#ifdef SO_NOSIGPIPE
  const int on = 1;
  for (const int fd : ends) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
#endif
  return 0;
}

int make_nonblocking(int fd) noexcept {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return errno;
  }
  return 0;
}

}  // namespace vurda
