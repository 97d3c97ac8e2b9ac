/*
 * Turns a raw wait status into text. exit_status_text picks the case with the wait macros,
 * name_part looks up the signal's name, and agent_detail fills the pieces into fixed patterns. The
 * name and core parts bring their own leading space and brackets, so an empty one leaves no gap.
 */
#include "messages/exit_status.h"

#include <sys/wait.h>

#include <csignal>
#include <string_view>

#include "messages/messages.h"

namespace vurda {
namespace {

struct SignalName {
  int number;
  std::string_view name;
};

// From the platform's own macros, so that each system gets its own numbering.
// Where two names share a number the first one listed wins.
constexpr SignalName signal_names[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},     {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},
#ifdef SIGEMT
    {SIGEMT, "SIGEMT"},
#endif
    {SIGFPE, "SIGFPE"},       {SIGKILL, "SIGKILL"}, {SIGBUS, "SIGBUS"},       {SIGSEGV, "SIGSEGV"},
    {SIGSYS, "SIGSYS"},       {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
    {SIGURG, "SIGURG"},       {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},     {SIGCONT, "SIGCONT"},
    {SIGCHLD, "SIGCHLD"},     {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},
#ifdef SIGIO
    {SIGIO, "SIGIO"},
#endif
    {SIGXCPU, "SIGXCPU"},     {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
#ifdef SIGWINCH
    {SIGWINCH, "SIGWINCH"},
#endif
#ifdef SIGINFO
    {SIGINFO, "SIGINFO"},
#endif
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
    {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},
};

// " (SIGNAME)" for the signals 1 to 31, else nothing.
std::string name_part(int number) {
  // Linux's real-time signals lie above 31 and get no name, so number 34 reads just "signal: 34".
  if (number < 1 || number > 31) {
    return {};
  }
  for (const SignalName& entry : signal_names) {
    if (entry.number == number) {
      return agent_detail(AgentDetail::signal_name, {entry.name});
    }
  }
  return {};
}

}  // namespace

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) {
    // The pieces are views of temporary strings, which live until the whole return expression is
    // done; by then the result owns its text.
    return agent_detail(AgentDetail::exit_status, {std::to_string(WEXITSTATUS(status))});
  }
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    bool core_dumped = false;
#ifdef WCOREDUMP
    core_dumped = WCOREDUMP(status);
#endif
    // On Linux status 9 gives "signal: 9 (SIGKILL)", and 139, which is 11 plus the core flag 128,
    // gives "signal: 11 (SIGSEGV) (core dumped)".
    return agent_detail(AgentDetail::killed, {std::to_string(number), name_part(number),
                                              core_dumped ? agent_detail(AgentDetail::core_dumped) : std::string()});
  }
  if (WIFCONTINUED(status)) {
    return agent_detail(AgentDetail::continued);
  }
  // Reached once the tests for exit, kill and continue have failed, which leaves a stopped child.
  const int number = WSTOPSIG(status);
  return agent_detail(AgentDetail::stopped, {std::to_string(number), name_part(number)});
}

}  // namespace vurda
