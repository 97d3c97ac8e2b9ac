// The keeper is the host's grandchild, forked and not executed: a child of
// the host would be found by the host's own waits for any child (os.wait()),
// and a program of its own would have to be found on disk. From the fork on,
// it makes only system calls that are safe in a forked child of a threaded
// process: no allocation, no lock, nothing of the interpreter.
//
// It learns of the host's death from a descriptor that ends with the host:
// a pidfd (Linux 5.3 and later) or a kqueue's process filter (macOS), both
// exact whatever reuses the host's id later; else, every 200 ms, from the
// host's id no longer being found. The socket the host writes to ends too
// when the host exits: it is closed on exec, and a forked child of the host
// closes its copy at once (see the fork handlers below).

#include "process/orphan_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#ifdef __APPLE__
#include <sys/event.h>
#endif

namespace vurda {
namespace {

enum class Order : std::uint8_t { keep = 1, forget = 2 };

// One order from the host: small enough that a write of it is never split.
struct Record {
  std::int32_t order;
  std::int32_t group;
  std::int64_t grace_milliseconds;
};

// Groups the keeper holds at most; more at once are refused (EAGAIN). A
// static table: the keeper cannot allocate, and the host never touches it,
// so it costs the host no memory.
constexpr std::size_t most_groups = 16384;

struct Kept {
  pid_t group;
  std::int64_t grace_milliseconds;
  std::int64_t kill_at;  // milliseconds on the monotonic clock, once the stop began
};

Kept kept_groups[most_groups];  // NOLINT: the keeper's own copy, see above
std::size_t kept_count = 0;

constexpr int keeper_socket = 3;  // where the keeper moves its end
constexpr int host_poll_milliseconds = 200;
constexpr int stop_poll_milliseconds = 10;
// After it read orders, the keeper naps this long before it looks again, so
// that a host starting agents without pause wakes it a few dozen times a
// second, not twice an agent: each wake-up took the host's own processor
// often enough to slow a short stream by a fifth. The orders wait in the
// socket meanwhile, and a host's death is seen at most this much later.
constexpr long batch_nap_nanoseconds = 20L * 1000000L;

// ----- the keeper's side: async-signal-safe calls only -----

std::int64_t now_milliseconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void take(const Record& record) noexcept {
  if (record.order == static_cast<std::int32_t>(Order::keep)) {
    if (kept_count < most_groups) {
      kept_groups[kept_count++] = Kept{record.group, record.grace_milliseconds, 0};
    }
    return;
  }
  for (std::size_t i = 0; i < kept_count; ++i) {
    if (kept_groups[i].group == record.group) {
      kept_groups[i] = kept_groups[--kept_count];
      return;
    }
  }
}

// Reads the orders that wait; false once the host's end is closed.
bool read_orders(int fd, bool wait) noexcept {
  static char pending[sizeof(Record)];
  static std::size_t have = 0;
  for (;;) {
    const ssize_t count = ::recv(fd, pending + have, sizeof(Record) - have, wait ? 0 : MSG_DONTWAIT);
    if (count == 0) {
      return false;
    }
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    have += static_cast<std::size_t>(count);
    if (have == sizeof(Record)) {
      Record record{};
      __builtin_memcpy(&record, pending, sizeof(Record));
      take(record);
      have = 0;
    }
    wait = false;
  }
}

void stop_kept_groups() noexcept {
  const std::int64_t began = now_milliseconds();
  for (std::size_t i = 0; i < kept_count; ++i) {
    (void)::killpg(kept_groups[i].group, SIGTERM);
    kept_groups[i].kill_at = began + kept_groups[i].grace_milliseconds;
  }
  while (kept_count > 0) {
    const std::int64_t now = now_milliseconds();
    for (std::size_t i = 0; i < kept_count;) {
      const bool gone = ::killpg(kept_groups[i].group, 0) != 0 && errno == ESRCH;
      if (gone || now >= kept_groups[i].kill_at) {
        if (!gone) {
          (void)::killpg(kept_groups[i].group, SIGKILL);
        }
        kept_groups[i] = kept_groups[--kept_count];
      } else {
        ++i;
      }
    }
    if (kept_count > 0) {
      timespec nap{0, stop_poll_milliseconds * 1000000L};
      (void)::nanosleep(&nap, nullptr);
    }
  }
}

// A descriptor readable once `host` has ended, or -1 where there is none.
int watch_host(pid_t host) noexcept {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, host, 0));
#elif defined(__APPLE__)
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

bool host_gone(pid_t host) noexcept { return ::kill(host, 0) != 0 && errno == ESRCH; }

// Nothing of the host's stays with the keeper: no descriptor (a pipe the
// host's parent reads to its end, a listening socket), no signal handler,
// no blocked signal, no working directory; it leads a group of its own, so
// that what a terminal or a kill of the host's group sends passes it by.
void leave_the_host(int socket) noexcept {
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current{};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
      struct sigaction fallback{};
      fallback.sa_handler = SIG_DFL;
      (void)::sigaction(number, &fallback, nullptr);
    }
  }
  for (const int number : {SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    (void)::sigaction(number, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)::setpgid(0, 0);
  (void)::chdir("/");

  if (socket != keeper_socket) {
    (void)::dup2(socket, keeper_socket);
  }
  const int null_device = ::open("/dev/null", O_RDWR);
  for (int standard = 0; standard <= 2; ++standard) {
    if (null_device >= 0 && null_device != standard) {
      (void)::dup2(null_device, standard);
    }
  }
  const int first_other = keeper_socket + 1;
#if defined(__linux__) && defined(SYS_close_range)
  if (::syscall(SYS_close_range, first_other, ~0U, 0) == 0) {
    return;
  }
#endif
  rlimit limit{};
  const rlim_t most =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = static_cast<rlim_t>(first_other); fd < most && fd < (rlim_t{1} << 20); ++fd) {
    (void)::close(static_cast<int>(fd));
  }
}

[[noreturn]] void keeper_main(int socket, pid_t host) noexcept {
  leave_the_host(socket);
#ifdef __linux__
  // Its command line is still the host's: the name tells them apart in ps and top.
  (void)::prctl(PR_SET_NAME, "vurda-keeper", 0, 0, 0);
#endif
  const int host_end = watch_host(host);
  bool host_alive = !host_gone(host);
  while (host_alive) {
    pollfd watched[2] = {{keeper_socket, POLLIN, 0}, {host_end, POLLIN, 0}};
    const int ready = ::poll(watched, host_end >= 0 ? 2 : 1, host_end >= 0 ? -1 : host_poll_milliseconds);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    const bool ordered = (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (ordered && !read_orders(keeper_socket, true)) {
      host_alive = false;
    }
    if (host_end >= 0 ? (watched[1].revents != 0) : host_gone(host)) {
      host_alive = false;
    }
    if (ordered && host_alive) {
      timespec nap{0, batch_nap_nanoseconds};
      (void)::nanosleep(&nap, nullptr);
    }
  }
  // Orders written just before the end are still in the socket.
  (void)read_orders(keeper_socket, false);
  stop_kept_groups();
  ::_exit(0);
}

// ----- the host's side -----

struct Link {
  pid_t owner = 0;  // the process the keeper watches
  int socket = -1;
  std::size_t kept = 0;
  bool starting = false;  // a thread is starting the keeper, without the lock
};

std::mutex link_mutex;
Link host_link;
thread_local bool forking_keeper = false;  // our own fork: the handlers below stand aside

// A fork never copies the lock held, and a forked child drops the parent's
// link (closing its copy of the socket, so that only the host holds it).
void before_fork() noexcept {
  if (!forking_keeper) {
    link_mutex.lock();
  }
}
void after_fork_in_parent() noexcept {
  if (!forking_keeper) {
    link_mutex.unlock();
  }
}
void after_fork_in_child() noexcept {
  if (forking_keeper) {
    return;
  }
  if (host_link.socket >= 0) {
    (void)::close(host_link.socket);
  }
  host_link = Link{};
  link_mutex.unlock();
}

void register_fork_handlers() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { (void)::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

int open_socket_pair(int ends[2]) noexcept {
#ifdef SOCK_CLOEXEC
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return errno;
  }
#else
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
    return errno;
  }
  // No SOCK_CLOEXEC here (macOS): the ends are marked one by one.
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int error = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      return error;
    }
  }
#endif
#ifdef SO_NOSIGPIPE
  const int on = 1;
  (void)::setsockopt(ends[0], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return 0;
}

// Starts the keeper for this process; the host's end of its socket, or the
// error number. Called without `link_mutex`: a fork of another thread waits
// for that lock in its fork handler, holding the C library's own lock of
// fork handlers, which this fork needs.
int start_keeper(int& host_end) noexcept {
  register_fork_handlers();
  int ends[2];
  if (const int error = open_socket_pair(ends); error != 0) {
    return error;
  }
  const pid_t host = ::getpid();
  forking_keeper = true;
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::close(ends[0]);
    if (::fork() == 0) {
      keeper_main(ends[1], host);
    }
    ::_exit(0);
  }
  forking_keeper = false;
  const int fork_error = middle < 0 ? errno : 0;
  ::close(ends[1]);
  if (middle < 0) {
    ::close(ends[0]);
    return fork_error;
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  host_end = ends[0];
  return 0;
}

// Takes `link_mutex` once this process has a keeper, starting it if none is
// there (or waiting while another thread starts it). Returns 0 with the lock
// held by `lock`, or the error number of the start.
int lock_with_keeper(std::unique_lock<std::mutex>& lock) noexcept {
  constexpr timespec while_another_starts{0, 1000000};
  for (;;) {
    lock.lock();
    if (host_link.socket >= 0 && host_link.owner == ::getpid()) {
      return 0;
    }
    if (!host_link.starting) {
      break;
    }
    lock.unlock();
    (void)::nanosleep(&while_another_starts, nullptr);
  }
  host_link.starting = true;
  lock.unlock();
  int host_end = -1;
  const int error = start_keeper(host_end);
  lock.lock();
  host_link.starting = false;
  if (error != 0) {
    lock.unlock();
    return error;
  }
  host_link = Link{::getpid(), host_end, 0, false};
  return 0;
}

int send_record(const Record& record) noexcept {
  const char* data = reinterpret_cast<const char*>(&record);
  std::size_t left = sizeof record;
#ifdef MSG_NOSIGNAL
  constexpr int flags = MSG_NOSIGNAL;  // a keeper that was killed is no SIGPIPE here
#else
  constexpr int flags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif
  while (left > 0) {
    const ssize_t sent = ::send(host_link.socket, data, left, flags);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    data += sent;
    left -= static_cast<std::size_t>(sent);
  }
  return 0;
}

}  // namespace

int keep_group(pid_t group, std::chrono::milliseconds grace) noexcept {
  std::unique_lock<std::mutex> lock(link_mutex, std::defer_lock);
  if (const int error = lock_with_keeper(lock); error != 0) {
    return error;
  }
  if (host_link.kept >= most_groups) {
    return EAGAIN;
  }
  const int error = send_record(Record{static_cast<std::int32_t>(Order::keep), static_cast<std::int32_t>(group),
                                       static_cast<std::int64_t>(grace.count())});
  if (error != 0) {
    // The keeper is gone (someone killed it): the next group gets a new one.
    ::close(host_link.socket);
    host_link = Link{};
    return error;
  }
  ++host_link.kept;
  return 0;
}

void forget_group(pid_t group) noexcept {
  const std::lock_guard<std::mutex> lock(link_mutex);
  if (host_link.socket < 0 || host_link.owner != ::getpid()) {
    return;
  }
  if (send_record(Record{static_cast<std::int32_t>(Order::forget), static_cast<std::int32_t>(group), 0}) == 0 &&
      host_link.kept > 0) {
    --host_link.kept;
  }
}

}  // namespace vurda
