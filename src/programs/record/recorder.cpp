#include "recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cassette/write_all.h"
#include "lib/descriptor.h"
#include "lib/pipe.h"
#include "process/launch.h"

namespace vurda {
namespace {

// The signals a host sends to interrupt or end its agent, and those a
// terminal sends; each is passed on.
constexpr std::array<int, 8> passed_signals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH};

std::atomic<pid_t> agent_pid{0};
std::atomic<int> signal_passed{0};  // the last signal passed on, or one that came before the agent started

void pass_on(int number, siginfo_t* info, void* /*context*/) {
#ifdef SI_KERNEL
  // From the terminal, to the whole group: the agent has it already.
  if (info != nullptr && info->si_code == SI_KERNEL) {
    signal_passed.store(number);
    return;
  }
#else
  (void)info;
#endif
  signal_passed.store(number);
  if (const pid_t agent = agent_pid.load(); agent > 0) {
    (void)::kill(agent, number);
  }
}

void install_passing() {
  struct sigaction action{};
  action.sa_sigaction = pass_on;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (const int number : passed_signals) {
    (void)sigaction(number, &action, nullptr);
  }
}

// What cannot be written is dropped: the reader is gone (SIGPIPE ignored).
void write_out(int file, std::string_view bytes) noexcept { (void)write_all(file, bytes); }

void say(std::string_view text) noexcept { write_out(STDERR_FILENO, text); }

// Copies what the agent writes until both its pipes have ended.
void copy_output(Descriptor& output, Descriptor& errors, CassetteWriter& cassette) {
  std::array<char, std::size_t{1} << 16> buffer{};
  while (output.is_open() || errors.is_open()) {
    std::array<pollfd, 2> watched = {{{output.get(), POLLIN, 0}, {errors.get(), POLLIN, 0}}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      continue;  // a signal passed on
    }
    for (std::size_t at = 0; at < watched.size(); ++at) {
      if (watched[at].revents == 0) {
        continue;
      }
      Descriptor& from = at == 0 ? output : errors;
      const ssize_t count = ::read(from.get(), buffer.data(), buffer.size());
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (count <= 0) {
        from.reset();
        continue;
      }
      const std::string_view bytes(buffer.data(), static_cast<std::size_t>(count));
      // The host first, then the cassette: the host sees the bytes as early as it can.
      write_out(at == 0 ? STDOUT_FILENO : STDERR_FILENO, bytes);
      if (at == 0) {
        cassette.output(bytes);
      } else {
        cassette.errors(bytes);
      }
    }
  }
}

}  // namespace

int record_agent(const std::string& program, const std::vector<std::string>& arguments, CassetteWriter& cassette) {
  Pipe output;
  Pipe errors;
  if (open_pipe(output) != 0 || open_pipe(errors) != 0) {
    say("vurda-record: cannot make a pipe: " + std::string(std::strerror(errno)) + "\n");
    return 127;
  }
  std::vector<std::string> texts;
  texts.reserve(arguments.size() + 1);
  texts.push_back(program);
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output.write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.write_end.get(), STDERR_FILENO);
  install_passing();
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), host_environment());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    say("vurda-record: cannot start " + program + ": " + std::strerror(failed) + "\n");
    return 127;
  }
  agent_pid.store(pid);
  if (const int early = signal_passed.load(); early != 0) {
    (void)::kill(pid, early);
  }
  cassette.begin(arguments);
  output.write_end.reset();
  errors.write_end.reset();
  copy_output(output.read_end, errors.read_end, cassette);
  // Waited for without reaping it first: a signal passed on meanwhile must
  // still reach the agent, never an id that may be another's once reaped.
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      say("vurda-record: cannot wait for the agent: " + std::string(std::strerror(errno)) + "\n");
      return 127;
    }
  }
  agent_pid.store(0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    // Stopped: ended by the very signal passed on, not by a fault after a
    // window's resize or an alarm.
    cassette.end(-number, signal_passed.load() == number);
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(number, &action, nullptr);
    sigset_t raised;
    sigemptyset(&raised);
    sigaddset(&raised, number);
    (void)sigprocmask(SIG_UNBLOCK, &raised, nullptr);
    (void)std::raise(number);
    std::_Exit(128 + number);
  }
  cassette.end(WEXITSTATUS(status), false);
  std::_Exit(WEXITSTATUS(status));
}

}  // namespace vurda
