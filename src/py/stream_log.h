// The records a stream writes to the logger "vurda": each agent's start and
// end at DEBUG, each stop at INFO.
#pragma once

#include <Python.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "py/py_ref.h"

namespace vurda {

// Whether the logger writes is looked at once, at the call; a stream whose
// logger writes nothing keeps nothing and costs a test of a flag. Used with
// the interpreter lock held; a failure of the logging itself is dropped, and
// an exception pending meanwhile is kept.
class StreamLog {
 public:
  [[nodiscard]] static StreamLog at_call() noexcept;

  [[nodiscard]] bool on() const noexcept { return static_cast<bool>(logger_); }

  // DEBUG: "agent PID started: PROGRAM in DIRECTORY".
  void started(pid_t pid, const std::string& program, const std::string& directory) noexcept;
  // DEBUG: "agent PID ended: returncode N after S s, E events".
  void ended(std::optional<int> returncode, std::size_t events) noexcept;
  // INFO: "stopping agent PID (WHY): SIGTERM to it and its group, SIGKILL after GRACE s".
  void stopping(const char* why, double grace, bool kill_now) noexcept;
  // INFO, for a stop that was waited for: "agent PID stopped (WHY): returncode N after S s".
  void stopped(const char* why, std::optional<int> returncode) noexcept;

 private:
  void write(int level, const char* format, PyObject* arguments) noexcept;

  PyRef logger_;  // none: off
  bool debug_ = false;
  bool info_ = false;
  pid_t pid_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point stop_began_;
};

}  // namespace vurda
