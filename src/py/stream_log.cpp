#include "py/stream_log.h"

#include <utility>

namespace vurda {
namespace {

// logging's own numbers.
constexpr int debug_level = 10;
constexpr int info_level = 20;

double seconds_since(std::chrono::steady_clock::time_point then) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
}

// The exception pending now, kept while the logging runs and put back after.
class KeptException {
 public:
  KeptException() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
  KeptException(const KeptException&) = delete;
  KeptException& operator=(const KeptException&) = delete;
  ~KeptException() {
    PyErr_Clear();  // the logging's own failure, if any
    PyErr_Restore(type_, value_, traceback_);
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// The logger "vurda" of the logging module given, asked of it once for each
// such module: getLogger takes logging's lock and runs its Python code, which
// a tiny stream felt at every call. Kept with the module, for the life of the
// process, like the interpreter's own caches; used with the lock held.
PyRef vurda_logger(PyObject* logging) {
  static PyObject* asked_of = nullptr;  // strong references both
  static PyObject* logger = nullptr;
  if (logging != asked_of) {
    PyRef found = PyRef::steal(PyObject_CallMethod(logging, "getLogger", "s", "vurda"));
    if (!found) {
      return found;
    }
    PyObject* const old_module = std::exchange(asked_of, PyRef::borrow(logging).release());
    PyObject* const old_logger = std::exchange(logger, found.release());
    Py_XDECREF(old_logger);
    Py_XDECREF(old_module);
  }
  return PyRef::borrow(logger);
}

PyRef number_or_none(std::optional<long> number) {
  return number ? PyRef::steal(PyLong_FromLong(*number)) : PyRef::borrow(Py_None);
}

}  // namespace

StreamLog StreamLog::at_call() noexcept {
  const KeptException kept;
  StreamLog log;
  // Not imported: nothing could have configured it, and nothing is logged.
  PyRef name = PyRef::steal(PyUnicode_FromString("logging"));
  PyRef logging = name ? PyRef::steal(PyImport_GetModule(name.get())) : PyRef();
  if (!logging) {
    return log;
  }
  PyRef logger = vurda_logger(logging.get());
  if (!logger) {
    return log;
  }
  const auto enabled = [&](int level) {
    PyRef answer = PyRef::steal(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", level));
    return answer && PyObject_IsTrue(answer.get()) == 1;
  };
  // Most often off: one look then.
  log.info_ = enabled(info_level);
  log.debug_ = log.info_ && enabled(debug_level);
  if (log.info_) {
    log.logger_ = std::move(logger);
  }
  return log;
}

void StreamLog::write(int level, const char* format, PyObject* arguments) noexcept {
  if (arguments == nullptr) {
    return;
  }
  PyRef packed = PyRef::steal(arguments);
  PyRef text = PyRef::steal(PyUnicode_FromString(format));
  PyRef log = PyRef::steal(PyObject_GetAttrString(logger_.get(), "log"));
  if (!text || !log) {
    return;
  }
  const Py_ssize_t count = PyTuple_Size(packed.get());
  PyRef call_arguments = PyRef::steal(PyTuple_New(count + 2));
  if (!call_arguments) {
    return;
  }
  PyTuple_SetItem(call_arguments.get(), 0, PyLong_FromLong(level));  // steals it
  PyTuple_SetItem(call_arguments.get(), 1, text.release());
  for (Py_ssize_t at = 0; at < count; ++at) {
    PyTuple_SetItem(call_arguments.get(), at + 2, PyRef::borrow(PyTuple_GetItem(packed.get(), at)).release());
  }
  (void)PyRef::steal(PyObject_Call(log.get(), call_arguments.get(), nullptr));
}

void StreamLog::started(pid_t pid, const std::string& program, const std::string& directory) noexcept {
  pid_ = pid;
  started_ = std::chrono::steady_clock::now();
  if (!debug_) {
    return;
  }
  const KeptException kept;
  write(debug_level, "agent %d started: %s in %s",
        Py_BuildValue("(iNN)", static_cast<int>(pid),
                      PyUnicode_DecodeFSDefaultAndSize(program.data(), static_cast<Py_ssize_t>(program.size())),
                      PyUnicode_DecodeFSDefaultAndSize(directory.data(), static_cast<Py_ssize_t>(directory.size()))));
}

void StreamLog::ended(std::optional<int> returncode, std::size_t events) noexcept {
  if (!debug_) {
    return;
  }
  const KeptException kept;
  PyRef code = number_or_none(returncode);
  if (!code) {
    return;
  }
  write(debug_level, "agent %d ended: returncode %s after %.3f s, %d events",
        Py_BuildValue("(iOdn)", static_cast<int>(pid_), code.get(), seconds_since(started_),
                      static_cast<Py_ssize_t>(events)));
}

void StreamLog::stopping(const char* why, double grace, bool kill_now) noexcept {
  stop_began_ = std::chrono::steady_clock::now();
  if (!info_) {
    return;
  }
  const KeptException kept;
  if (kill_now) {
    write(info_level, "stopping agent %d (%s): SIGKILL to it and its group",
          Py_BuildValue("(is)", static_cast<int>(pid_), why));
    return;
  }
  write(info_level, "stopping agent %d (%s): SIGTERM to it and its group, SIGKILL after %g s",
        Py_BuildValue("(isd)", static_cast<int>(pid_), why, grace));
}

void StreamLog::stopped(const char* why, std::optional<int> returncode) noexcept {
  if (!info_) {
    return;
  }
  const KeptException kept;
  PyRef code = number_or_none(returncode);
  if (!code) {
    return;
  }
  write(info_level, "agent %d stopped (%s): returncode %s after %.3f s",
        Py_BuildValue("(isOd)", static_cast<int>(pid_), why, code.get(), seconds_since(stop_began_)));
}

}  // namespace vurda
