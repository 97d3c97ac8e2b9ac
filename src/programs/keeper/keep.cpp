// The keeper leaves the process the host started at once (that one exits and
// is reaped by the host), so that it is nobody's child the host could wait
// for, and leads a session of its own, so that a terminal's signals and a
// kill of the host's group pass it by.
//
// It holds, for each kept group, an exact watch on its leader: the pidfd the
// host opened while the leader waited at its gate (Linux), or a process
// filter of its own (macOS). Once the host has
// ended, each group whose leader still lives gets SIGTERM (the leader through
// its watch, the group by its id, which the living leader holds), and SIGKILL
// after its grace unless the group is gone. A group whose leader had ended
// before the host did is left alone: the host reaped it, or was about to,
// and its id proves nothing any more.
#include "programs/keeper/keep.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include "process/keeper_protocol.h"
#include "programs/keeper/process_watch.h"

namespace vurda::keeper {
namespace {

using keeper_protocol::Hello;
using keeper_protocol::keeper_socket;
using keeper_protocol::Order;
using keeper_protocol::Record;

// A static table, whose untouched pages cost nothing; the host sends no more.
using keeper_protocol::most_groups;
constexpr int host_poll_milliseconds = 200;
constexpr int stop_poll_milliseconds = 10;
constexpr int pause_after_poll_error_milliseconds = 10;

struct Kept {
  pid_t leader;
  int watch;
  std::int64_t grace_milliseconds;
  std::int64_t kill_at;  // on the monotonic clock, once the stop began
};

Kept kept_groups[most_groups];  // NOLINT: the keeper's one table
std::size_t kept_count = 0;

std::int64_t now_milliseconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void nap_milliseconds(int milliseconds) noexcept {
  timespec nap{0, milliseconds * 1000000L};
  (void)::nanosleep(&nap, nullptr);
}

// Writes all of `size` bytes, never raising SIGPIPE (it is ignored).
void send_whole(int fd, const void* data, std::size_t size) noexcept {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t count = ::write(fd, static_cast<const char*>(data) + sent, size - sent);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return;
    }
    sent += static_cast<std::size_t>(count);
  }
}

void say_hello(int error) noexcept {
  const Hello hello{error == 0 ? static_cast<std::int32_t>(::getpid()) : 0, error};
  send_whole(keeper_socket, &hello, sizeof hello);
}

void forget(pid_t leader) noexcept {
  for (std::size_t i = 0; i < kept_count; ++i) {
    if (kept_groups[i].leader == leader) {
      drop_watch(leader, kept_groups[i].watch);
      kept_groups[i] = kept_groups[--kept_count];
      return;
    }
  }
}

// `passed`: the leader's pidfd that came with the record, or -1.
void take(const Record& record, int passed) noexcept {
  const auto leader = static_cast<pid_t>(record.pid);
  forget(leader);  // kept again (by a host that lost its keeper): the one record stays
  if (record.order != static_cast<std::int32_t>(Order::keep) || kept_count == most_groups) {
    if (passed >= 0) {
      ::close(passed);
    }
    return;
  }
  int watch = passed;
  // Without a pidfd (macOS; Linux before 5.3, or one lost to EMFILE) the
  // watch is the system's own, or the id alone; a leader already gone is not kept.
  if (watch < 0 && watch_process(leader, watch) == ESRCH) {
    return;
  }
  kept_groups[kept_count++] = Kept{leader, watch, record.grace_milliseconds, 0};
}

// The descriptor that came with a record, or -1. The host sends one part
// with one descriptor; anything more is closed.
int passed_descriptor(msghdr& message) noexcept {
  cmsghdr* part = CMSG_FIRSTHDR(&message);
  if (part == nullptr || part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) {
    return -1;
  }
  const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
  int passed = -1;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
    if (passed < 0) {
      passed = fd;
    } else {
      ::close(fd);
    }
  }
  return passed;
}

// Reads every order that waits; false once the host's end is closed.
bool read_orders() noexcept {
  static char pending[sizeof(Record)];
  static std::size_t have = 0;
  static int passed = -1;  // came with the record being read
  for (;;) {
    iovec part{pending + have, sizeof(Record) - have};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    int flags = MSG_DONTWAIT;
#ifdef MSG_CMSG_CLOEXEC
    flags |= MSG_CMSG_CLOEXEC;
#endif
    const ssize_t count = ::recvmsg(keeper_socket, &message, flags);
    if (count == 0) {
      return false;
    }
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (const int fd = passed_descriptor(message); fd >= 0) {
      if (passed >= 0) {
        ::close(passed);
      }
      passed = fd;
    }
    have += static_cast<std::size_t>(count);
    if (have == sizeof(Record)) {
      Record record{};
      std::memcpy(&record, pending, sizeof record);
      take(record, passed);
      passed = -1;
      have = 0;
    }
  }
}

bool group_gone(pid_t group) noexcept { return ::killpg(group, 0) != 0 && errno == ESRCH; }

void stop_kept_groups() noexcept {
  const std::int64_t began = now_milliseconds();
  for (std::size_t i = 0; i < kept_count;) {
    Kept& kept = kept_groups[i];
    if (has_ended(kept.leader, kept.watch)) {
      drop_watch(kept.leader, kept.watch);
      kept = kept_groups[--kept_count];
      continue;
    }
    signal_process(kept.leader, kept.watch, SIGTERM);
    (void)::killpg(kept.leader, SIGTERM);
    kept.kill_at = began + kept.grace_milliseconds;
    ++i;
  }
  while (kept_count > 0) {
    const std::int64_t now = now_milliseconds();
    for (std::size_t i = 0; i < kept_count;) {
      Kept& kept = kept_groups[i];
      const bool gone = group_gone(kept.leader);
      if (gone || now >= kept.kill_at) {
        if (!gone) {
          signal_process(kept.leader, kept.watch, SIGKILL);
          (void)::killpg(kept.leader, SIGKILL);
        }
        drop_watch(kept.leader, kept.watch);
        kept = kept_groups[--kept_count];
      } else {
        ++i;
      }
    }
    if (kept_count > 0) {
      nap_milliseconds(stop_poll_milliseconds);
    }
  }
}

bool host_gone(pid_t host, int host_end) noexcept {
  if (host_end >= 0) {
    pollfd ended{host_end, POLLIN, 0};
    return ::poll(&ended, 1, 0) > 0;
  }
  return ::kill(host, 0) != 0 && errno == ESRCH;
}

// Its own session, no handler or mask of the host's (the spawn reset them),
// the signals of a terminal ignored, and room for a watch per group.
void settle() noexcept {
  (void)::setsid();
  for (const int number : {SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    (void)::sigaction(number, &ignore, nullptr);
  }
  (void)::chdir("/");
#ifdef __linux__
  (void)::prctl(PR_SET_NAME, "vurda-keeper", 0, 0, 0);
#endif
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Nothing the host left inheritable (a pipe its parent reads to the end).
  const int first_other = keeper_socket + 1;
#if defined(__linux__) && defined(SYS_close_range)
  if (::syscall(SYS_close_range, first_other, ~0U, 0) == 0) {
    return;
  }
#endif
  const rlim_t most = files.rlim_cur != RLIM_INFINITY ? files.rlim_cur : rlim_t{1} << 16;
  for (rlim_t fd = static_cast<rlim_t>(first_other); fd < most && fd < (rlim_t{1} << 20); ++fd) {
    (void)::close(static_cast<int>(fd));
  }
}

}  // namespace

int keep_for(pid_t host) noexcept {
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    say_hello(errno);
    return 1;
  }
  if (keeper > 0) {
    return 0;
  }
  settle();
  // The watch is on the host only if the host still holds its end now.
  const int host_end = host_end_descriptor(host);
  pollfd link{keeper_socket, 0, 0};
  if (::poll(&link, 1, 0) > 0 && (link.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    return 0;
  }
  say_hello(0);
  bool ordered = true;  // the host's end is open
  bool host_alive = !host_gone(host, host_end);
  while (host_alive) {
    pollfd watched[2] = {{ordered ? keeper_socket : -1, POLLIN, 0}, {host_end, POLLIN, 0}};
    const int ready = ::poll(watched, 2, host_end >= 0 ? -1 : host_poll_milliseconds);
    if (ready < 0) {
      // Never a reason to stop agents while the host lives: look again.
      if (errno != EINTR) {
        nap_milliseconds(pause_after_poll_error_milliseconds);
      }
      host_alive = !host_gone(host, host_end);
      continue;
    }
    if (ordered && watched[0].revents != 0) {
      // A closed end with the host alive: the host lost it (a closed
      // descriptor) and keeps its groups with a new keeper. What is held
      // here stays held until the host ends.
      ordered = read_orders();
    }
    host_alive = host_end >= 0 ? watched[1].revents == 0 : !host_gone(host, host_end);
  }
  if (ordered) {
    (void)read_orders();  // forgets written just before the end
  }
  stop_kept_groups();
  return 0;
}

}  // namespace vurda::keeper
