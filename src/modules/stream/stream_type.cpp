#include "modules/stream/stream_type.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <unordered_set>
#include <vector>

#include "messages/messages.h"
#include "process/stopper.h"
#include "py/entry_frame.h"
#include "py/exit_gate.h"

namespace vurda {
namespace {

struct StreamObject {
  PyObject_HEAD AgentStream* stream;
};

// Every stream object alive, so that interpreter exit can stop their agents;
// touched with the interpreter lock held only.
std::unordered_set<PyObject*>& live_streams() {
  static auto* live = new std::unordered_set<PyObject*>();  // lives as long as the process
  return *live;
}

AgentStream& stream_of(PyObject* self) { return *reinterpret_cast<StreamObject*>(self)->stream; }

// After interpreter exit began, a thread other than the one that stops the
// streams parks here, its lock released, rather than enter a stream (see ExitGate).
void park_if_exiting() noexcept {
  if (ExitGate::current().closed_to_this_thread()) {
    (void)PyEval_SaveThread();
    ExitGate::park();
  }
}

// Marks a call into the stream, so that another thread's call, or a
// finaliser's run meanwhile, is refused rather than let in half-way.
class BusyScope {
 public:
  explicit BusyScope(AgentStream& stream) noexcept : stream_(stream) { stream_.set_busy(true); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  ~BusyScope() { stream_.set_busy(false); }

 private:
  AgentStream& stream_;
};

// Runs `body` on the stream in the entry frame, whether or not another call
// is inside it, unless this process did not start it.
template <class Body>
PyObject* from_any_thread(PyObject* self, Body&& body) noexcept {
  return run_in_entry_frame([&]() -> PyExpected<PyRef> {
    AgentStream& stream = stream_of(self);
    if (!stream.in_owner()) {
      return agent_error(AgentError::stream_forked);
    }
    park_if_exiting();
    return body(stream);
  });
}

// The same, and refused while another call is inside the stream.
template <class Body>
PyObject* with_stream(PyObject* self, Body&& body) noexcept {
  return from_any_thread(self, [&](AgentStream& stream) -> PyExpected<PyRef> {
    if (stream.busy()) {
      return agent_error(AgentError::stream_busy);
    }
    const BusyScope scope(stream);
    return body(stream);
  });
}

PyRef none() { return PyRef::borrow(Py_None); }

PyObject* next_event(PyObject* self) noexcept {
  // An empty result without an exception ends the iteration.
  return with_stream(self, [](AgentStream& stream) { return stream.next(); });
}

PyObject* iterate(PyObject* self) noexcept { return PyRef::borrow(self).release(); }

// From another thread than the one iterating, as Popen.kill() is: the stop
// begins and is waited for here, and the iteration ends.
PyObject* close_stream(PyObject* self, PyObject* /*unused*/) noexcept {
  return from_any_thread(self, [](AgentStream& stream) -> PyExpected<PyRef> {
    if (stream.busy()) {
      stream.close_from_another_thread();
      return none();
    }
    const BusyScope scope(stream);
    stream.close();
    return none();
  });
}

PyObject* enter(PyObject* self, PyObject* /*unused*/) noexcept { return PyRef::borrow(self).release(); }

PyObject* leave(PyObject* self, PyObject* /*args*/) noexcept { return close_stream(self, nullptr); }

PyObject* result_of(PyObject* self, void* /*closure*/) noexcept {
  return run_in_entry_frame([&]() -> PyExpected<PyRef> {
    const AgentStream& stream = stream_of(self);
    if (!stream.in_owner()) {
      return agent_error(AgentError::stream_forked);
    }
    return stream.result();
  });
}

// A new int, or None for nothing.
PyExpected<PyRef> optional_number(std::optional<long> number) {
  if (!number) {
    return none();
  }
  PyRef value = PyRef::steal(PyLong_FromLong(*number));
  if (!value) {
    return ModuleError::fetch_pending();
  }
  return value;
}

// The process facts answer from any thread, also while another is inside the stream.
PyObject* pid_of(PyObject* self, void* /*closure*/) noexcept {
  return from_any_thread(self, [](AgentStream& stream) { return optional_number(stream.pid()); });
}

PyObject* returncode_of(PyObject* self, void* /*closure*/) noexcept {
  return from_any_thread(self, [](AgentStream& stream) { return optional_number(stream.returncode()); });
}

PyObject* captured_errors_of(PyObject* self, void* /*closure*/) noexcept {
  return from_any_thread(self, [](AgentStream& stream) -> PyExpected<PyRef> {
    const std::optional<std::string> captured = stream.captured_errors();
    if (!captured) {
      return none();
    }
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(captured->data(), static_cast<Py_ssize_t>(captured->size())));
    if (!bytes) {
      return ModuleError::fetch_pending();
    }
    return bytes;
  });
}

PyObject* next_ready(PyObject* self, PyObject* args) noexcept {
  return with_stream(self, [&](AgentStream& stream) -> PyExpected<PyRef> {
    PyObject* wait = nullptr;
    PyObject* end = nullptr;
    if (PyArg_UnpackTuple(args, "_next_ready", 2, 2, &wait, &end) == 0) {
      return ModuleError::fetch_pending();
    }
    // The tuple holds both for the whole call.
    return stream.next_ready(wait, end);
  });
}

PyObject* wait_set(PyObject* self, PyObject* /*unused*/) noexcept {
  return with_stream(self, [](AgentStream& stream) { return stream.wait_set(); });
}

// The argument says why, for the log: "aclose" or "cancel".
PyObject* begin_stop(PyObject* self, PyObject* why) noexcept {
  return with_stream(self, [&](AgentStream& stream) -> PyExpected<PyRef> {
    stream.begin_stop(PyObject_IsTrue(why) == 1 ? "aclose" : "cancel");
    return none();
  });
}

PyObject* stopping(PyObject* self, PyObject* /*unused*/) noexcept {
  return with_stream(self, [](AgentStream& stream) { return PyRef::borrow(stream.stopping() ? Py_True : Py_False); });
}

PyObject* launch(PyObject* self, PyObject* /*unused*/) noexcept {
  return with_stream(self, [](AgentStream& stream) -> PyExpected<PyRef> {
    stream.launch();
    return none();
  });
}

PyObject* kill(PyObject* self, PyObject* /*unused*/) noexcept {
  return with_stream(self, [](AgentStream& stream) -> PyExpected<PyRef> {
    stream.stop_in_background("cancel", true);
    return none();
  });
}

// A new RuntimeError with the message of a second call into a busy stream,
// for a second task on one asyncio stream.
PyObject* in_use_error(PyObject* /*self*/, PyObject* /*unused*/) noexcept {
  return run_in_entry_frame([]() -> PyExpected<PyRef> {
    PyRef error = ModuleError(agent_error(AgentError::stream_busy)).into_exception();
    if (!error) {
      return ModuleError::fetch_pending();
    }
    return error;
  });
}

template <class Function>
PyCFunction method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyObject* refuse_new(PyTypeObject* /*type*/, PyObject* /*args*/, PyObject* /*kwargs*/) noexcept {
  PyErr_SetString(PyExc_TypeError, "cannot create 'vurda._stream.Stream' instances: call vurda.stream()");
  return nullptr;
}

// An unclosed stream stops its agent when it is collected: SIGTERM now, and
// the rest of the stop (the grace, SIGKILL, the reap) on the background
// stopper, so that collecting never waits, also on an event loop. Any
// exception pending meanwhile is kept as it is. In a forked child only the
// child's memory and descriptors go.
void deallocate(PyObject* self) noexcept {
  auto* object = reinterpret_cast<StreamObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (object->stream != nullptr) {
    PyObject* error_type = nullptr;
    PyObject* error_value = nullptr;
    PyObject* error_traceback = nullptr;
    PyErr_Fetch(&error_type, &error_value, &error_traceback);
    live_streams().erase(self);
    if (object->stream->in_owner()) {
      object->stream->stop_in_background("collected", false);
    }
    delete object->stream;
    object->stream = nullptr;
    PyErr_Restore(error_type, error_value, error_traceback);
  }
  auto* free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

PyMethodDef methods[] = {
    {"close", method(close_stream), METH_NOARGS,
     "close($self, /)\n--\n\nStop the agent if it still runs (SIGTERM to its group, SIGKILL after the grace) and end "
     "the stream."},
    {"__enter__", method(enter), METH_NOARGS,
     "__enter__($self, /)\n--\n\nThe stream itself, for a `with` block that closes it at its end."},
    {"__exit__", method(leave), METH_VARARGS, "__exit__($self, exc_type, exc, traceback, /)\n--\n\nClose the stream."},
    {"_next_ready", method(next_ready), METH_VARARGS,
     "_next_ready($self, wait, end, /)\n--\n\nThe next event without waiting: `wait` when the stream must wait "
     "first (see _wait_set), `end` once it is over."},
    {"_wait_set", method(wait_set), METH_NOARGS,
     "_wait_set($self, /)\n--\n\nWhat the next step waits for: (descriptors to watch for reading, seconds until "
     "the next deadline or None)."},
    {"_begin_stop", method(begin_stop), METH_O,
     "_begin_stop($self, closed, /)\n--\n\nBegin the stop (SIGTERM to the agent's group) without waiting for it; "
     "`closed` when the stream is closed (aclose), false for a cancellation."},
    {"_launch", method(launch), METH_NOARGS,
     "_launch($self, /)\n--\n\nStart the agent of a prepared stream; a start failure is raised by the next "
     "step."},
    {"_stopping", method(stopping), METH_NOARGS, "_stopping($self, /)\n--\n\nWhether the stop has begun."},
    {"_kill", method(kill), METH_NOARGS,
     "_kill($self, /)\n--\n\nSIGKILL to the agent's group at once; the reap in the background."},
    {"_in_use_error", method(in_use_error), METH_NOARGS,
     "_in_use_error($self, /)\n--\n\nA new RuntimeError saying that the stream is in use."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"result", result_of, nullptr, "The result, once the stream has ended well.", nullptr},
    {"pid", pid_of, nullptr, "The agent's process id while it runs; None before it started and once it is reaped.",
     nullptr},
    {"returncode", returncode_of, nullptr,
     "Once the agent has ended: its exit code, or minus the number of the signal that killed it; else None.", nullptr},
    {"stderr", captured_errors_of, nullptr,
     "With stderr=\"capture\": the last bytes of the agent's standard error, all of them once the stream is over; "
     "else None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
    {Py_tp_iter, reinterpret_cast<void*>(iterate)},
    {Py_tp_iternext, reinterpret_cast<void*>(next_event)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {Py_tp_doc, const_cast<char*>(  // NOLINT(cppcoreguidelines-pro-type-const-cast)
                    "One agent run read as it goes: iterate it for the events, then read its result; vurda.stream "
                    "makes it.")},
    {0, nullptr},
};

PyType_Spec stream_type_spec = {
    "vurda._stream.Stream", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT, slots,
};

}  // namespace

PyExpected<PyObject*> stream_type() {
  static PyObject* type = nullptr;  // kept for the life of the process
  if (type == nullptr) {
    type = PyType_FromSpec(&stream_type_spec);
    if (type == nullptr) {
      return ModuleError::fetch_pending();
    }
  }
  return type;
}

PyExpected<PyRef> make_stream_object(std::unique_ptr<AgentStream> stream) {
  PyExpected<PyObject*> type = stream_type();
  if (!type) {
    return std::move(type).error();
  }
  auto* type_object = reinterpret_cast<PyTypeObject*>(*type);
  auto* allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type_object, Py_tp_alloc));
  PyRef object = PyRef::steal(allocate(type_object, 0));
  if (!object) {
    return ModuleError::fetch_pending();
  }
  live_streams().insert(object.get());
  reinterpret_cast<StreamObject*>(object.get())->stream = stream.release();
  return object;
}

void stop_live_streams() noexcept {
  ExitGate& gate = ExitGate::current();
  gate.close();
  std::vector<PyRef> live;
  try {
    live.reserve(live_streams().size());
    for (PyObject* object : live_streams()) {
      live.push_back(PyRef::borrow(object));  // none may go while the lock is released below
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): the streams held so far are stopped
  }
  double longest_grace = 0;
  for (const PyRef& object : live) {
    longest_grace = std::max(longest_grace, stream_of(object.get()).grace());
  }
  // Room for the last steps after the grace: SIGKILL, the reap, a signal tick.
  const auto margin = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(longest_grace + 1.0));
  // The threads waiting in a stream come back: one that had passed the gate
  // takes the lock and goes on until its next stream call, where it parks;
  // one that had not stops its own stream the same way as below, then parks.
  // Settled once, with the lock held, no thread is left in a wait.
  const auto settle_by = std::chrono::steady_clock::now() + margin;
  for (;;) {
    PyThreadState* const saved = PyEval_SaveThread();
    gate.wait_for_waiters(settle_by);
    PyEval_RestoreThread(saved);
    if (gate.settled() || std::chrono::steady_clock::now() >= settle_by) {
      break;
    }
  }
  for (const PyRef& object : live) {
    AgentStream& stream = stream_of(object.get());
    // A stream still busy is one whose parked thread stopped it.
    if (stream.in_owner() && !stream.busy()) {
      // An event loop on a daemon thread may still watch its descriptors.
      stream.stop_in_background("exit", false, true);
    }
  }
  PyThreadState* const saved = PyEval_SaveThread();
  wait_for_stopper(std::chrono::steady_clock::now() + margin);
  PyEval_RestoreThread(saved);
}

}  // namespace vurda
