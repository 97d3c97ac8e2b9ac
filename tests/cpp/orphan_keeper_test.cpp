// The keeper stops the kept agents' groups when their host dies.
//
// Each test forks a host: it starts agents in groups of their own, keeps or
// forgets them, tells the test their ids through a pipe and sleeps. The test
// kills the host (or lets it exit) and watches the groups.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "process/keeper_client.h"
#include "process/launch.h"
#include "process/start_gate.h"

namespace vurda {
namespace {

using namespace std::chrono_literals;
using testing::start_shell;

struct LiveProcess {
  pid_t pid;
  std::string name;  // the command's name, as ps shows it
  pid_t group;
  pid_t session;
};

// Every process that is not a zombie, from /proc; nothing without it. A
// killed agent whose parent died stays a zombie until its new parent reaps
// it, which not every init does.
std::vector<LiveProcess> live_processes() {
  std::vector<LiveProcess> found;
  DIR* listing = ::opendir("/proc");
  if (listing == nullptr) {
    return found;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    FILE* stat = std::fopen(("/proc/" + name + "/stat").c_str(), "r");
    if (stat == nullptr) {
      continue;
    }
    char buffer[1024];
    const std::size_t count = std::fread(buffer, 1, sizeof buffer, stat);
    std::fclose(stat);
    const std::string text(buffer, count);
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
      continue;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    pid_t process_group = 0;
    pid_t session = 0;
    fields >> state >> parent >> process_group >> session;
    if (state != "Z") {
      found.push_back(LiveProcess{static_cast<pid_t>(std::stoi(name)), text.substr(open + 1, close - open - 1),
                                  process_group, session});
    }
  }
  ::closedir(listing);
  return found;
}

// Live members of group `group`; without /proc, whether it can be signalled.
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> found;
  if (::access("/proc/self/stat", R_OK) != 0) {
    if (::killpg(group, 0) == 0) {
      found.push_back(group);
    }
    return found;
  }
  for (const LiveProcess& process : live_processes()) {
    if (process.group == group) {
      found.push_back(process.pid);
    }
  }
  return found;
}

// Whether the group is gone within `limit`, a hang guard only.
bool gone_within(pid_t group, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!live_members(group).empty()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void kill_group_now(pid_t group) { (void)::killpg(group, SIGKILL); }

// An agent in a group of its own, with a grandchild; `on_term` runs on
// SIGTERM (once the loop's short sleep ends), and the agent goes on.
// `ready`, if given, is a file made once the trap is set.
pid_t start_agent(const std::string& on_term, const std::string& ready = {}) {
  const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const std::string script = (on_term.empty() ? std::string() : "trap '" + on_term + "' TERM; ") +
                             (ready.empty() ? std::string() : "echo > " + ready + "; ") +
                             "sleep 60 & while :; do sleep 0.05; done";
  const pid_t agent =
      start_shell(script, ChildDescriptors{.input = null_device, .output = null_device, .keep = {}}, true);
  ::close(null_device);
  return agent;
}

enum class HostEnd : std::uint8_t { killed, exits };
enum class Starter : std::uint8_t { main_thread, ended_thread, threads_at_once };

struct HostPlan {
  std::vector<std::string> kept_on_term;  // one kept agent per entry, with its SIGTERM trap
  int forgotten = 0;                      // agents kept, then forgotten
  std::chrono::milliseconds grace = 200ms;
  Starter starter = Starter::main_thread;
  bool forked_child = false;  // the host has a forked child that outlives it
  std::string ready_file{};   // made by each kept agent once its trap is set
};

// The host's forked children, killed when a test ends.
std::vector<pid_t> forked;

// Forks a host that carries out `plan`; fills `kept` and `forgotten` with the
// agents' group ids. Returns the host's id.
pid_t start_host(const HostPlan& plan, std::vector<pid_t>& kept, std::vector<pid_t>& forgotten) {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  const pid_t host = ::fork();
  if (host == 0) {
    // A session of its own, which its keeper's name is found by: other tests' keepers run beside it.
    (void)::setsid();
    ::close(report[0]);
    auto work = [&] {
      for (const std::string& on_term : plan.kept_on_term) {
        const pid_t agent = start_agent(on_term, plan.ready_file);
        if (keep_group(agent, plan.grace) != 0) {
          ::_exit(3);
        }
        dprintf(report[1], "kept %d\n", agent);
      }
      for (int i = 0; i < plan.forgotten; ++i) {
        const pid_t agent = start_agent("");
        if (keep_group(agent, plan.grace) != 0) {
          ::_exit(3);
        }
        forget_group(agent);
        dprintf(report[1], "forgotten %d\n", agent);
      }
    };
    if (plan.starter == Starter::ended_thread) {
      std::thread(work).join();
    } else if (plan.starter == Starter::threads_at_once) {
      // Each thread keeps its own agents, all asking for the keeper at once.
      constexpr int thread_count = 4;
      std::vector<std::thread> threads;
      threads.reserve(thread_count);
      for (int i = 0; i < thread_count; ++i) {
        threads.emplace_back(work);
      }
      for (std::thread& thread : threads) {
        thread.join();
      }
    } else {
      work();
    }
    if (plan.forked_child) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(report[1]);
        ::sleep(60);
        ::_exit(0);
      }
      dprintf(report[1], "child %d\n", child);
    }
    dprintf(report[1], "ready\n");
    ::close(report[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  FILE* lines = ::fdopen(report[0], "r");
  char word[32];
  int id = 0;
  while (std::fscanf(lines, "%31s", word) == 1 && std::string(word) != "ready") {
    if (std::fscanf(lines, "%d", &id) == 1) {
      const std::string kind = word;
      if (kind == "child") {
        forked.push_back(id);
      } else {
        (kind == "kept" ? kept : forgotten).push_back(id);
      }
    }
  }
  std::fclose(lines);
  return host;
}

// A host that is killed when the test leaves early, so that none outlives it.
class Host {
 public:
  explicit Host(pid_t pid) : pid_(pid) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    if (pid_ > 0) {
      end(HostEnd::killed);
    }
  }

  // SIGTERM's default action ends it as an exit does.
  void end(HostEnd how) {
    ::kill(pid_, how == HostEnd::killed ? SIGKILL : SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

struct KeeperCase {
  const char* name;
  HostEnd end;
  Starter starter;
  bool forked_child;
};

class OrphanKeeperTest : public ::testing::TestWithParam<KeeperCase> {};

TEST_P(OrphanKeeperTest, TheHostsDeathStopsEveryKeptGroup) {
  const KeeperCase& c = GetParam();
  std::vector<pid_t> kept;
  std::vector<pid_t> forgotten;
  Host host(start_host(HostPlan{.kept_on_term = {"", ""}, .starter = c.starter, .forked_child = c.forked_child}, kept,
                       forgotten));
  ASSERT_EQ(kept.size(), c.starter == Starter::threads_at_once ? 8U : 2U);
  for (const pid_t group : kept) {
    // The shell and, once it has started it, its sleep (and its loop's nap).
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (live_members(group).size() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(live_members(group).size(), 2U);
  }
  host.end(c.end);
  for (const pid_t group : kept) {
    EXPECT_TRUE(gone_within(group, 30s));
    kill_group_now(group);
  }
  for (const pid_t child : forked) {
    ::kill(child, SIGKILL);
  }
  forked.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrphanKeeperTest,
    ::testing::Values(KeeperCase{"killed", HostEnd::killed, Starter::main_thread, false},
                      KeeperCase{"exits", HostEnd::exits, Starter::main_thread, false},
                      KeeperCase{"started_on_an_ended_thread", HostEnd::killed, Starter::ended_thread, false},
                      KeeperCase{"started_by_threads_at_once", HostEnd::killed, Starter::threads_at_once, false},
                      KeeperCase{"with_a_forked_child_alive", HostEnd::killed, Starter::main_thread, true}),
    [](const auto& test) { return std::string(test.param.name); });

// SIGTERM first, then SIGKILL after the grace for an agent that ignores it.
TEST(OrphanKeeper, AnAgentThatIgnoresSigtermIsKilledAfterItsGrace) {
  char folder[] = "/tmp/vurda-keeper-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string marker = std::string(folder) + "/term";
  std::vector<pid_t> kept;
  std::vector<pid_t> forgotten;
  const std::string ready = std::string(folder) + "/ready";
  Host host(start_host(HostPlan{.kept_on_term = {"echo > " + marker}, .grace = 2000ms, .ready_file = ready}, kept,
                       forgotten));
  ASSERT_EQ(kept.size(), 1U);
  struct stat seen{};
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       ::stat(ready.c_str(), &seen) != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  host.end(HostEnd::killed);
  EXPECT_TRUE(gone_within(kept[0], 30s));
  EXPECT_EQ(::stat(marker.c_str(), &seen), 0);  // it had its SIGTERM
  kill_group_now(kept[0]);
  ::unlink(marker.c_str());
  ::unlink(ready.c_str());
  ::rmdir(folder);
}

#ifdef __linux__
// The keepers of `host`: the package's program, by its command line.
std::vector<pid_t> keepers_of(pid_t host) {
  const std::string wanted = std::string("vurda-keeper") + '\0' + "keep" + '\0' + std::to_string(host) + '\0';
  std::vector<pid_t> found;
  for (const LiveProcess& process : live_processes()) {
    FILE* file = std::fopen(("/proc/" + std::to_string(process.pid) + "/cmdline").c_str(), "r");
    if (file == nullptr) {
      continue;
    }
    char buffer[256];
    const std::size_t count = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    if (std::string(buffer, count) == wanted && process.name == "vurda-keeper") {
      found.push_back(process.pid);
    }
  }
  return found;
}

bool alive(pid_t pid) {
  const std::vector<LiveProcess> all = live_processes();
  return std::any_of(all.begin(), all.end(), [pid](const LiveProcess& process) { return process.pid == pid; });
}

// The keeper is the package's program, not a copy of the host; with the
// host it is gone.
TEST(OrphanKeeper, TheKeeperIsTheProgramAndEndsWithItsHost) {
  std::vector<pid_t> kept;
  std::vector<pid_t> forgotten;
  const pid_t host_pid = start_host(HostPlan{.kept_on_term = {""}}, kept, forgotten);
  Host host(host_pid);
  ASSERT_EQ(kept.size(), 1U);
  const std::vector<pid_t> started = keepers_of(host_pid);
  ASSERT_EQ(started.size(), 1U);
  char executable[4096];
  const ssize_t length =
      ::readlink(("/proc/" + std::to_string(started[0]) + "/exe").c_str(), executable, sizeof executable - 1);
  ASSERT_GT(length, 0);
  char* wanted = ::realpath(VURDA_KEEPER_PROGRAM, nullptr);
  ASSERT_NE(wanted, nullptr);
  EXPECT_EQ(std::string(executable, static_cast<std::size_t>(length)), std::string(wanted));
  std::free(wanted);
  host.end(HostEnd::killed);
  EXPECT_TRUE(gone_within(kept[0], 30s));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (alive(started[0]) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(alive(started[0]));
  kill_group_now(kept[0]);
}

// A killed keeper is replaced at once, and the new one takes every group.
TEST(OrphanKeeper, AKilledKeepersGroupsAreKeptByANewOne) {
  std::vector<pid_t> kept;
  std::vector<pid_t> forgotten;
  const pid_t host_pid = start_host(HostPlan{.kept_on_term = {"", ""}}, kept, forgotten);
  Host host(host_pid);
  ASSERT_EQ(kept.size(), 2U);
  const std::vector<pid_t> first = keepers_of(host_pid);
  ASSERT_EQ(first.size(), 1U);
  ::kill(first[0], SIGKILL);
  std::vector<pid_t> second;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       (second.empty() || second[0] == first[0]) && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    second = keepers_of(host_pid);
  }
  ASSERT_EQ(second.size(), 1U);
  EXPECT_NE(second[0], first[0]);
  // The new keeper holds the groups once it has read them: a moment after it started.
  std::this_thread::sleep_for(200ms);
  host.end(HostEnd::killed);
  for (const pid_t group : kept) {
    EXPECT_TRUE(gone_within(group, 30s));
    kill_group_now(group);
  }
}
#endif

TEST(OrphanKeeper, AForgottenGroupIsLeftAlone) {
  std::vector<pid_t> kept;
  std::vector<pid_t> forgotten;
  Host host(start_host(HostPlan{.kept_on_term = {""}, .forgotten = 1}, kept, forgotten));
  ASSERT_EQ(kept.size(), 1U);
  ASSERT_EQ(forgotten.size(), 1U);
  host.end(HostEnd::killed);
  // The kept one is stopped in the same pass that would stop the other.
  EXPECT_TRUE(gone_within(kept[0], 30s));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(live_members(forgotten[0]).empty());
  kill_group_now(forgotten[0]);
  kill_group_now(kept[0]);
}

// An agent runs only once the keeper holds it: a host that dies between the
// spawn and the gate's opening leaves a gate that ends, having run nothing.
TEST(StartGate, AHostThatDiesBeforeItOpensTheGateRunsNothing) {
  char folder[] = "/tmp/vurda-gate-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string marker = std::string(folder) + "/ran";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t host = ::fork();
  if (host == 0) {
    ::close(report[0]);
    std::string program = "/bin/sh";
    const std::vector<std::string> arguments = {"-c", "touch " + marker};
    Expected<std::vector<char*>> argv = argument_vector(program, arguments);
    Expected<StartGate> gate = StartGate::prepare(program, 200ms);
    if (!argv || !gate) {
      ::_exit(3);
    }
    // On a number of its own in the child, as a start puts it.
    gate->place_in_child(gate->child_descriptor() + 1);
    const std::vector<ChildCopy> passed = {ChildCopy{gate->child_descriptor(), gate->child_number()}};
    const std::vector<char*> gated = gate->argument_vector(*argv);
    Expected<StartedAgent> started = start_agent(
        gate->program(), gated, host_environment(),
        SpawnExtras{.own_process_group = true, .close_other_descriptors = true, .pass_descriptors = passed});
    if (!started) {
      ::_exit(4);
    }
    dprintf(report[1], "%d\n", started->pid);
    ::_exit(0);  // before the gate opens
  }
  ::close(report[1]);
  FILE* lines = ::fdopen(report[0], "r");
  int gate = 0;
  ASSERT_EQ(std::fscanf(lines, "%d", &gate), 1);
  std::fclose(lines);
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(gone_within(gate, 30s));
  struct stat seen{};
  EXPECT_NE(::stat(marker.c_str(), &seen), 0);
  kill_group_now(gate);
  ::unlink(marker.c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace vurda
