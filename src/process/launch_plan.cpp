#include "process/launch_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "process/launch.h"

namespace vurda {
namespace {

// execvp's search path when PATH is unset.
constexpr const char* default_search_path = "/bin:/usr/bin";

bool executable_file(const std::string& path, bool& seen) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  seen = true;
  return ::access(path.c_str(), X_OK) == 0;
}

// The host's environment as it is now, or `given`, as LaunchPlan::environment holds it.
std::string environment_block(const std::optional<std::vector<std::string>>& given) {
  std::string block;
  if (given) {
    for (const std::string& entry : *given) {
      block.append(entry).push_back('\0');
    }
    return block;
  }
  std::size_t size = 0;
  char** const host = host_environment();
  for (char** entry = host; entry != nullptr && *entry != nullptr; ++entry) {
    size += std::strlen(*entry) + 1;
  }
  block.reserve(size);
  for (char** entry = host; entry != nullptr && *entry != nullptr; ++entry) {
    block.append(*entry).push_back('\0');
  }
  return block;
}

// "." when the directory cannot be named (removed, or too deep).
std::string current_directory() {
  std::array<char, 4096> here{};
  return ::getcwd(here.data(), here.size()) != nullptr ? std::string(here.data()) : std::string(".");
}

}  // namespace

int find_program(const std::string& name, const char* search_path, std::string& found) {
  if (name.empty()) {
    return ENOENT;
  }
  if (name.find('/') != std::string::npos) {
    found = name;
    return 0;
  }
  const std::string_view path = search_path != nullptr ? search_path : default_search_path;
  bool seen = false;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(path.find(':', begin), path.size());
    const std::string_view directory = path.substr(begin, end - begin);
    // An empty entry is the working directory of now: named in full, so that
    // the start looks up nothing later, wherever the agent's directory is.
    std::string candidate = std::string(directory.empty() ? current_directory() : directory) + "/" + name;
    if (executable_file(candidate, seen)) {
      found = std::move(candidate);
      return 0;
    }
    if (end == path.size()) {
      break;
    }
    begin = end + 1;
  }
  return seen ? EACCES : ENOENT;
}

LaunchPlan fix_launch(const AgentLaunch& launch) {
  LaunchPlan plan;
  plan.program_name = launch.executable.value_or(program_name());
  plan.arguments = launch.arguments;
  plan.environment = environment_block(launch.environment);
  plan.working_directory = launch.working_directory;
  plan.standard_error = launch.standard_error;
  const auto refuse = [&](Failure failure) {
    if (!plan.refused) {
      plan.refused.emplace(std::move(failure));
    }
  };
  if (Expected<std::vector<char*>> argv = argument_vector(plan.program_name, plan.arguments); !argv) {
    refuse(std::move(argv).error());
  }
  // PATH as the host has it, as posix_spawnp would read it.
  if (const int error = find_program(plan.program_name, std::getenv("PATH"), plan.program_path);
      !plan.refused && error != 0) {
    refuse(start_failure(error));
  }
  // Copies now: a descriptor closed or reused after the call is not the
  // agent's. One that is not open fails the start.
  const auto copy = [&](int fd) {
    Descriptor copied(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!copied.is_open()) {
      refuse(start_failure(fd < 0 ? EBADF : errno));
    }
    return copied;
  };
  if (launch.standard_error == ErrorRoute::descriptor) {
    plan.error_copy = copy(launch.error_descriptor);
  }
  plan.passed.reserve(launch.pass_descriptors.size());
  for (const int fd : launch.pass_descriptors) {
    if (fd > STDERR_FILENO) {
      plan.passed.push_back(PassedDescriptor{copy(fd), fd});
    } else if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) {
      refuse(start_failure(fd < 0 ? EBADF : errno));
    }
  }
  return plan;
}

}  // namespace vurda
