#include "process/launch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "lib/pipe.h"
#include "lib/utf8.h"
#include "messages/messages.h"
#include "messages/os_error.h"
#include "process/child_descriptors.h"

#ifdef __APPLE__
#include <crt_externs.h>
#else
#ifndef POSIX_SPAWN_SETSID
// glibc's and musl's number, for headers older than the call (glibc 2.26);
// a C library without it refuses the flag, and the start falls back.
#define POSIX_SPAWN_SETSID 0x80
#endif
extern "C" char** environ;  // NOLINT(readability-redundant-declaration)
#endif

namespace vurda {
namespace {

#ifdef F_SETPIPE_SZ
// The pipe's capacity asked for where the system lets it be set: a large
// output then crosses in fewer, larger pieces, with fewer wake-ups of the
// agent and of the reader. 1 MiB is what an unprivileged process may ask for.
constexpr int pipe_capacity = 1 << 20;
#endif

using AddChdir = int (*)(posix_spawn_file_actions_t*, const char*);

// Looked up at run time: the call came in glibc 2.29 and macOS 10.15, and
// the module is built to load on older C libraries too.
AddChdir find_add_chdir() noexcept {
  static const AddChdir found = reinterpret_cast<AddChdir>(dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addchdir_np"));
  return found;
}

}  // namespace

Failure start_failure(const std::string& reason) { return agent_error(AgentError::start_failure, reason); }

Failure start_failure(int error_number) { return start_failure(os_error_text(error_number)); }

std::string program_name() {
  const char* chosen = std::getenv("VURDA_BIN");
  if (chosen == nullptr || !is_valid_utf8(chosen)) {
    return std::string(agent_name);
  }
  return chosen;
}

Expected<std::vector<char*>> argument_vector(std::string& program, std::span<const std::string> arguments) {
  const auto holds_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (holds_nul(program) || std::any_of(arguments.begin(), arguments.end(), holds_nul)) {
    return start_failure(agent_detail(AgentDetail::nul_byte));
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(program.data());
  for (const std::string& argument : arguments) {
    // posix_spawnp takes char* const[] but does not write through it.
    argv.push_back(const_cast<char*>(argument.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  argv.push_back(nullptr);
  return argv;
}

namespace {

Expected<Descriptor> open_null_device(bool above_standard) {
  Descriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (above_standard) {
    fd = above_standard_streams(std::move(fd));
  }
  if (!fd.is_open()) {
    return start_failure(errno);
  }
  return fd;
}

Expected<Pipe> open_output_pipe(bool above_standard) {
  Pipe pipe;
  if (const int error = open_pipe(pipe); error != 0) {
    return start_failure(error);
  }
  if (above_standard) {
    pipe.read_end = above_standard_streams(std::move(pipe.read_end));
    pipe.write_end = above_standard_streams(std::move(pipe.write_end));
    if (!pipe.read_end.is_open() || !pipe.write_end.is_open()) {
      return start_failure(errno);
    }
  }
#ifdef F_SETPIPE_SZ
  // Only a hint: the default capacity serves as well, just more slowly.
  (void)::fcntl(pipe.read_end.get(), F_SETPIPE_SZ, pipe_capacity);
#endif
  return pipe;
}

// posix_spawn's attribute and file-action records, released when dropped.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready_) {
      posix_spawn_file_actions_destroy(&actions_);
    }
    if (attributes_ready_) {
      posix_spawnattr_destroy(&attributes_);
    }
  }

  // Standard input from `null_device`, standard output into `output`,
  // standard error left alone unless the extras route it, SIGPIPE back to
  // its default action, and the extras. Returns 0 or an error number.
  int prepare(int null_device, int output, const SpawnExtras& extras) {
    if (int error = posix_spawn_file_actions_init(&actions_); error != 0) {
      return error;
    }
    actions_ready_ = true;
    short flags = POSIX_SPAWN_SETSIGDEF;
    const ChildDescriptors wiring{.input = null_device,
                                  .output = output,
                                  .error = extras.standard_error,
                                  .close_others = extras.close_other_descriptors,
                                  .keep = extras.pass_descriptors};
    if (int error = add_descriptor_actions(actions_, flags, wiring); error != 0) {
      return error;
    }
    if (extras.working_directory != nullptr) {
      const AddChdir add_chdir = find_add_chdir();
      if (add_chdir == nullptr) {
        return ENOSYS;
      }
      if (int error = add_chdir(&actions_, extras.working_directory); error != 0) {
        return error;
      }
    }
    if (int error = posix_spawnattr_init(&attributes_); error != 0) {
      return error;
    }
    attributes_ready_ = true;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (extras.clean_signals) {
      // Handlers are reset by the exec itself; what is ignored is not.
      sigfillset(&defaults);
      sigdelset(&defaults, SIGKILL);
      sigdelset(&defaults, SIGSTOP);
      sigset_t none;
      sigemptyset(&none);
      if (int error = posix_spawnattr_setsigmask(&attributes_, &none); error != 0) {
        return error;
      }
      flags = static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK);
    }
    if (int error = posix_spawnattr_setsigdefault(&attributes_, &defaults); error != 0) {
      return error;
    }
    if (extras.own_session &&
        posix_spawnattr_setflags(&attributes_, static_cast<short>(flags | POSIX_SPAWN_SETSID)) == 0) {
      return 0;
    }
    if (extras.own_process_group || extras.own_session) {
      if (int error = posix_spawnattr_setpgroup(&attributes_, 0); error != 0) {
        return error;
      }
      flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
    }
    return posix_spawnattr_setflags(&attributes_, flags);
  }

  [[nodiscard]] const posix_spawn_file_actions_t* actions() const { return &actions_; }
  [[nodiscard]] const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

}  // namespace

Expected<StartedAgent> start_agent(const std::string& program, const std::vector<char*>& argv, char** envp,
                                   const SpawnExtras& extras) {
  // With others closed, the child's plan copies descriptors onto 0, 1 and
  // 2: none of its sources may be one of those, as when the host's are closed.
  const bool above_standard = extras.close_other_descriptors;
  Expected<Descriptor> null_device = open_null_device(above_standard);
  if (!null_device) {
    return std::move(null_device).error();
  }
  Expected<Pipe> pipe = open_output_pipe(above_standard);
  if (!pipe) {
    return std::move(pipe).error();
  }
  if (extras.nonblocking_output) {
    if (const int error = make_nonblocking(pipe->read_end.get()); error != 0) {
      return start_failure(error);
    }
  }
  pid_t child = 0;
  SpawnSetup setup;
  int error = setup.prepare(null_device->get(), pipe->write_end.get(), extras);
  if (error == 0) {
    error = extras.program_is_path
                ? posix_spawn(&child, program.c_str(), setup.actions(), setup.attributes(), argv.data(), envp)
                : posix_spawnp(&child, program.c_str(), setup.actions(), setup.attributes(), argv.data(), envp);
  }
  if (error != 0) {
    return start_failure(error);
  }
  // The null device and the write end close here: only the child, and what
  // inherits from it, holds the write end, so end of file comes when they
  // have all closed it.
  return StartedAgent{child, std::move(pipe->read_end)};
}

Descriptor above_standard_streams(Descriptor fd) noexcept {
  if (!fd.is_open() || fd.get() > STDERR_FILENO) {
    return fd;
  }
  return Descriptor(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

bool can_change_directory() noexcept { return find_add_chdir() != nullptr; }

char** host_environment() noexcept {
#ifdef __APPLE__
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

}  // namespace vurda
