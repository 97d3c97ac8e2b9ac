// Linux: a pidfd per process (5.3 and later), which names one process for
// its whole life. macOS: one kqueue whose process filters report each exit.
// Elsewhere, and on older kernels, the id alone, looked up each time.
#include "programs/keeper/process_watch.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#ifdef __linux__
#include <sys/syscall.h>
#endif
#ifdef __APPLE__
#include <sys/event.h>
#endif

namespace vurda::keeper {
namespace {

// Signal 0 delivers nothing and only checks the id. Only ESRCH counts as gone: EPERM means a
// process is there that we may not signal, and a zombie still holds its id.
bool id_gone(pid_t pid) noexcept { return ::kill(pid, 0) != 0 && errno == ESRCH; }

#ifdef __APPLE__
// Every agent's exit filter, and the ids whose exit it reported.
int agents_queue = -1;
constexpr int most_ended = 64;

// A one-shot filter reports an exit once, so reports read while asking about one id are kept for
// the others. Each is handed out once, then forgotten.
bool take_exit(pid_t pid) noexcept {
  static pid_t ended[most_ended];
  static int ended_count = 0;
  struct kevent events[16];
  const timespec now{0, 0};
  int count = 0;
  // The zero timeout makes this a drain that never blocks: with 20 exits queued, the calls give
  // 16, then 4, then 0, which ends the loop.
  while (agents_queue >= 0 && (count = ::kevent(agents_queue, nullptr, 0, events, 16, &now)) > 0) {
    for (int i = 0; i < count; ++i) {
      if (ended_count < most_ended) {
        ended[ended_count++] = static_cast<pid_t>(events[i].ident);
      }
    }
  }
  for (int i = 0; i < ended_count; ++i) {
    if (ended[i] == pid) {
      // Order does not matter, so the last entry fills the hole: taking 7 from {7, 8, 9} leaves
      // {9, 8}.
      ended[i] = ended[--ended_count];
      return true;
    }
  }
  return false;
}
#endif

}  // namespace

int watch_process(pid_t pid, int& watch) noexcept {
  watch = -1;
#if defined(__linux__) && defined(SYS_pidfd_open)
  watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (watch >= 0) {
    return 0;
  }
  // ENOSYS alone means a kernel without pidfds; then `watch` stays -1 and the id is checked below.
  if (errno != ENOSYS) {
    return errno;
  }
#elif defined(__APPLE__)
  if (agents_queue < 0 && (agents_queue = ::kqueue()) < 0) {
    return errno;
  }
  struct kevent change{};
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(agents_queue, &change, 1, nullptr, 0, nullptr) != 0) {
    return errno;
  }
#endif
  return id_gone(pid) ? ESRCH : 0;
}

void drop_watch(pid_t pid, int watch) noexcept {
  if (watch >= 0) {
    ::close(watch);
  }
#ifdef __APPLE__
  // The filter goes first, then any report already kept, so that an old exit is not taken for that
  // of a later process with the same id. Deleting a filter that has fired fails harmlessly.
  struct kevent change{};
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_DELETE, 0, 0, nullptr);
  (void)::kevent(agents_queue, &change, 1, nullptr, 0, nullptr);
  (void)take_exit(pid);
#else
  (void)pid;
#endif
}

bool has_ended(pid_t pid, int watch) noexcept {
  if (watch >= 0) {
    // A pidfd turns readable when its process ends, even before it is reaped.
    pollfd ended{watch, POLLIN, 0};
    return ::poll(&ended, 1, 0) > 0;
  }
#ifdef __APPLE__
  return take_exit(pid) || id_gone(pid);
#else
  return id_gone(pid);
#endif
}

void signal_process(pid_t pid, int watch, int signal) noexcept {
#if defined(__linux__) && defined(SYS_pidfd_send_signal)
  if (watch >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, watch, signal, nullptr, 0);
    // Returns even if the call failed: falling back to the id could hit another process.
    return;
  }
#endif
  if (!has_ended(pid, watch)) {
    (void)::kill(pid, signal);
  }
}

int host_end_descriptor(pid_t host) noexcept {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, host, 0));
#elif defined(__APPLE__)
  // A queue of its own, since take_exit drains the shared one; the caller owns the descriptor.
  const int queue = ::kqueue();
  if (queue < 0) {
    return -1;
  }
  struct kevent change{};
  EV_SET(&change, static_cast<uintptr_t>(host), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
    ::close(queue);
    return -1;
  }
  return queue;
#else
  (void)host;
  return -1;
#endif
}

}  // namespace vurda::keeper
