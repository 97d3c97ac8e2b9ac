// The keeper is a program of the package's own, started by exec: its memory
// is that of a small program whatever the host's size. A process of the
// program that the host spawns starts the keeper and exits at once, so that
// the keeper is nobody's child the host could wait for.
//
// The socket to it is known by its number and by the identity of its file:
// it lives at a high number the host did not choose, and is used only while
// fstat still finds that file there. A host that closed the number and
// reused it (os.closerange) keeps its own file; vurda starts a new keeper
// and hands it every group. One thread per process watches the socket; end
// of file there is the keeper's death, noticed at once, and handled the same
// way. Nothing is dropped: a group stays listed here from its keep until its
// forget, and every new keeper takes the whole list.
//
// A keep is the keeper's once it is in the keeper's socket: should the host
// die then, the keeper still reads it before it stops anything. On Linux it
// carries a pidfd of the leader, opened here while the leader is surely the
// host's unreaped child, so the keeper's watch is exact from the start.

#include "process/keeper_client.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lib/descriptor.h"
#include "lib/pipe.h"
#include "lib/this_process.h"
#include "process/keeper_protocol.h"

namespace vurda {
namespace {

using keeper_protocol::Hello;
using keeper_protocol::Order;
using keeper_protocol::Record;

// Where the host's end moves: above what programs commonly use.
constexpr int socket_floor = 512;
// A keeper that says nothing this long after its start is taken for lost.
constexpr auto hello_limit = std::chrono::seconds(30);
// How often the watcher looks whether its number still holds the socket: a
// host that closed it and put a file of its own there may never make that
// file readable.
constexpr int watcher_look_milliseconds = 200;

std::string& program_path() {
  static std::string path;
  return path;
}

struct Group {
  pid_t leader;
  std::chrono::milliseconds grace;
  int watch;  // a pidfd of the leader, or -1 where there is none; the list's own
};

struct Link {
  pid_t owner = 0;  // the process whose keeper it is
  int socket = -1;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t generation = 0;  // counts the keepers started
  bool watcher_running = false;
  std::vector<Group> groups;       // kept and not forgotten
  std::condition_variable linked;  // the watcher waits here for a socket
};

std::mutex link_mutex;
Link* link = nullptr;  // made on first use, never freed: the watcher may outlive any caller

Link& the_link() {
  if (link == nullptr) {
    link = new Link;
  }
  return *link;
}

// Whether the number still holds our socket.
bool still_ours(const Link& state) noexcept {
  struct stat now{};
  return state.socket >= 0 && ::fstat(state.socket, &now) == 0 && now.st_dev == state.device &&
         now.st_ino == state.inode;
}

// Forgets the socket: closed only while it is provably ours.
void drop_socket(Link& state) noexcept {
  if (still_ours(state)) {
    ::close(state.socket);
  }
  state.socket = -1;
}

// Sends `record`, with `passenger` when that is open.
int send_record(const Link& state, const Record& record, int passenger = -1) noexcept {
  iovec data{const_cast<Record*>(&record), sizeof record};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (passenger >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* part = CMSG_FIRSTHDR(&message);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(part), &passenger, sizeof passenger);
  }
#ifdef MSG_NOSIGNAL
  constexpr int flags = MSG_NOSIGNAL;
#else
  constexpr int flags = 0;  // SO_NOSIGPIPE is set on the socket
#endif
  for (;;) {
    // A record this small goes whole or not at all on a local stream socket.
    const ssize_t sent = ::sendmsg(state.socket, &message, flags);
    if (sent == static_cast<ssize_t>(sizeof record)) {
      return 0;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    return sent < 0 ? errno : EPIPE;
  }
}

int send_keep(const Link& state, const Group& group) noexcept {
  return send_record(state,
                     Record{static_cast<std::int32_t>(Order::keep), static_cast<std::int32_t>(group.leader),
                            static_cast<std::int64_t>(group.grace.count())},
                     group.watch);
}

int open_watch(pid_t leader) noexcept {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, leader, 0));  // close-on-exec; ENOSYS before 5.3
#else
  (void)leader;
  return -1;
#endif
}

// Waits for the keeper's first word; 0, or the error number of its start.
int await_hello(int socket) noexcept {
  Hello hello{};
  std::size_t have = 0;
  while (have < sizeof hello) {
    pollfd ready{socket, POLLIN, 0};
    const int found = ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(hello_limit).count()));
    if (found < 0 && errno == EINTR) {
      continue;
    }
    if (found <= 0) {
      return found == 0 ? ETIMEDOUT : errno;
    }
    const ssize_t count = ::recv(socket, reinterpret_cast<char*>(&hello) + have, sizeof hello - have, 0);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return count == 0 ? ECHILD : errno;  // it ended without a word
    }
    have += static_cast<std::size_t>(count);
  }
  return hello.error;
}

// Spawns the program in its keeping role, its socket end on the number the
// program expects, the null device on 0, 1 and 2, and nothing else of ours.
int spawn_keeper(int keeper_end, pid_t& middle) noexcept {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
    return error;
  }
  if (const int error = posix_spawnattr_init(&attributes); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  sigset_t every;  // that may be set: SIGKILL and SIGSTOP may not
  sigfillset(&every);
  sigdelset(&every, SIGKILL);
  sigdelset(&every, SIGSTOP);
  sigset_t none;
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
#endif
  int error = posix_spawn_file_actions_adddup2(&actions, keeper_end, keeper_protocol::keeper_socket);
  for (int standard = 0; error == 0 && standard <= 2; ++standard) {
    error = posix_spawn_file_actions_addopen(&actions, standard, "/dev/null", O_RDWR, 0);
  }
  if (error == 0) {
    error = posix_spawnattr_setsigdefault(&attributes, &every);
  }
  if (error == 0) {
    error = posix_spawnattr_setsigmask(&attributes, &none);
  }
  if (error == 0) {
    error = posix_spawnattr_setpgroup(&attributes, 0);
  }
  if (error == 0) {
    error = posix_spawnattr_setflags(&attributes, flags);
  }
  char name[] = "vurda-keeper";
  std::string role = keeper_protocol::keep_role;
  std::string host = std::to_string(::getpid());  // a few digits: no allocation
  char* argv[] = {name, role.data(), host.data(), nullptr};
  char* envp[] = {nullptr};
  if (error == 0) {
    error = posix_spawn(&middle, program_path().c_str(), &actions, &attributes, argv, envp);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// Starts a keeper and makes it this process's. Called with the lock held.
int start_keeper(Link& state) noexcept {
  if (program_path().empty()) {
    return ENOENT;
  }
  Descriptor host_end;
  Descriptor keeper_end;
  if (const int error = open_socket_pair(host_end, keeper_end); error != 0) {
    return error;
  }
  if (const int high = ::fcntl(host_end.get(), F_DUPFD_CLOEXEC, socket_floor); high >= 0) {
    host_end = Descriptor(high);
  }
  // A copy onto its own number keeps close-on-exec in older C libraries.
  if (keeper_end.get() == keeper_protocol::keeper_socket) {
    Descriptor moved(::fcntl(keeper_end.get(), F_DUPFD_CLOEXEC, keeper_protocol::keeper_socket + 1));
    if (!moved.is_open()) {
      return errno;
    }
    keeper_end = std::move(moved);
  }
  pid_t middle = 0;
  if (const int error = spawn_keeper(keeper_end.get(), middle); error != 0) {
    return error;
  }
  keeper_end.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (const int error = await_hello(host_end.get()); error != 0) {
    return error;
  }
  struct stat identity{};
  if (::fstat(host_end.get(), &identity) != 0) {
    return errno;
  }
  state.owner = this_process();
  state.socket = host_end.release();
  state.device = identity.st_dev;
  state.inode = identity.st_ino;
  ++state.generation;
  return 0;
}

// A new keeper, handed every group still listed. With the lock held.
// Returns 0, or the error number of the start.
int replace_keeper(Link& state) noexcept {
  drop_socket(state);
  if (const int error = start_keeper(state); error != 0) {
    return error;
  }
  for (const Group& group : state.groups) {
    if (send_keep(state, group) != 0) {
      break;  // this one died too: the watcher finds out
    }
  }
  return 0;
}

// The watcher: end of file on the socket is the keeper's death. The keeper
// writes nothing after its first word.
void watch_keeper(pid_t owner) noexcept {
  std::unique_lock<std::mutex> lock(link_mutex);
  Link& state = the_link();
  while (state.owner == owner) {
    state.linked.wait(lock, [&] { return state.socket >= 0 || state.owner != owner; });
    if (state.owner != owner) {
      break;
    }
    const std::uint64_t watching = state.generation;
    const int socket = state.socket;
    lock.unlock();
    pollfd ready{socket, POLLIN, 0};
    const int found = ::poll(&ready, 1, watcher_look_milliseconds);
    lock.lock();
    if (found < 0 || watching != state.generation || state.owner != owner) {
      continue;
    }
    if (!still_ours(state)) {
      (void)replace_keeper(state);
      continue;
    }
    char word = 0;
    const ssize_t taken = found > 0 ? ::recv(state.socket, &word, 1, MSG_DONTWAIT) : 1;
    if (taken == 0 || (taken < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      (void)replace_keeper(state);  // the keeper is gone
    }
  }
}

// Makes sure this process has a keeper and a watcher; 0, or the error number.
int linked(Link& state) noexcept {
  const bool keeper_there = state.socket >= 0 && still_ours(state);
  if (keeper_there && state.watcher_running) {
    return 0;
  }
  if (!keeper_there) {
    if (const int error = replace_keeper(state); error != 0) {
      return error;
    }
  }
  // A watcher that could not start before is started now: without one, a
  // killed keeper would go unnoticed.
  if (!state.watcher_running) {
    try {
      std::thread(watch_keeper, this_process()).detach();
      state.watcher_running = true;
    } catch (...) {
      return EAGAIN;
    }
  }
  state.linked.notify_all();
  return 0;
}

// A fork waits while the link changes; the child drops the parent's link,
// closing its copy of the socket, so that only the host holds that end.
void before_fork() noexcept { link_mutex.lock(); }
void after_fork_in_parent() noexcept { link_mutex.unlock(); }
void after_fork_in_child() noexcept {
  // Copies made by this very fork.
  if (link != nullptr) {
    if (link->socket >= 0) {
      ::close(link->socket);
    }
    for (const Group& group : link->groups) {
      if (group.watch >= 0) {
        ::close(group.watch);
      }
    }
  }
  // A new link on first use: the parent's waits (its condition variables
  // among them) are not this process's. The old one is left as it is.
  link = nullptr;
  link_mutex.unlock();
}

void register_fork_handlers() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { (void)::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

}  // namespace

void find_keeper_program_beside(const void* address, const char* name) {
  Dl_info found{};
  if (!program_path().empty() || ::dladdr(address, &found) == 0 || found.dli_fname == nullptr) {
    return;
  }
  // Absolute: the file's name may be relative to a working directory that changes.
  char* absolute = ::realpath(found.dli_fname, nullptr);
  if (absolute == nullptr) {
    return;
  }
  std::string path = absolute;
  std::free(absolute);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own
  const std::size_t slash = path.rfind('/');
  program_path() = path.substr(0, slash + 1) + name;
}

void use_keeper_program(std::string path) { program_path() = std::move(path); }

const std::string& keeper_program() noexcept { return program_path(); }

int ensure_keeper() noexcept {
  register_fork_handlers();
  const std::lock_guard<std::mutex> lock(link_mutex);
  return linked(the_link());
}

int keep_group(pid_t leader, std::chrono::milliseconds grace) noexcept {
  register_fork_handlers();
  const std::lock_guard<std::mutex> lock(link_mutex);
  Link& state = the_link();
  if (const int error = linked(state); error != 0) {
    return error;
  }
  if (state.groups.size() >= keeper_protocol::most_groups) {
    return EAGAIN;
  }
  try {
    state.groups.push_back(Group{leader, grace, open_watch(leader)});
  } catch (...) {
    return ENOMEM;
  }
  if (send_keep(state, state.groups.back()) != 0) {
    // Another keeper, which takes every group, this one with it.
    if (const int error = replace_keeper(state); error != 0) {
      if (state.groups.back().watch >= 0) {
        ::close(state.groups.back().watch);
      }
      state.groups.pop_back();
      return error;
    }
  }
  return 0;
}

void forget_group(pid_t leader) noexcept {
  const std::lock_guard<std::mutex> lock(link_mutex);
  if (link == nullptr || link->owner != this_process()) {
    return;
  }
  Link& state = *link;
  const auto forgotten = std::find_if(state.groups.begin(), state.groups.end(),
                                      [&](const Group& group) { return group.leader == leader; });
  if (forgotten == state.groups.end()) {
    return;
  }
  if (forgotten->watch >= 0) {
    ::close(forgotten->watch);
  }
  state.groups.erase(forgotten);
  if (still_ours(state)) {
    (void)send_record(state, Record{static_cast<std::int32_t>(Order::forget), static_cast<std::int32_t>(leader), 0});
  }
}

}  // namespace vurda
