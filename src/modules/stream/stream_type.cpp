#include "modules/stream/stream_type.h"

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "agent/messages.h"
#include "py/entry_frame.h"

namespace vurda {
namespace {

struct StreamObject {
  PyObject_HEAD AgentStream* stream;
};

// Every stream object alive, so that interpreter exit can stop their agents;
// touched with the interpreter lock held only.
std::unordered_set<AgentStream*>& live_streams() {
  static auto* live = new std::unordered_set<AgentStream*>();  // lives as long as the process
  return *live;
}

AgentStream& stream_of(PyObject* self) { return *reinterpret_cast<StreamObject*>(self)->stream; }

ModuleError busy_error() { return agent_error(AgentError::stream_busy); }

// Runs `body` on the stream in the entry frame, unless another call is inside it.
template <class Body>
PyObject* with_stream(PyObject* self, Body&& body) noexcept {
  return run_in_entry_frame([&]() -> PyExpected<PyRef> {
    AgentStream& stream = stream_of(self);
    if (stream.busy()) {
      return busy_error();
    }
    return body(stream);
  });
}

PyRef none() { return PyRef::borrow(Py_None); }

PyObject* next_event(PyObject* self) noexcept {
  // An empty result without an exception ends the iteration.
  return with_stream(self, [](AgentStream& stream) { return stream.next(); });
}

PyObject* iterate(PyObject* self) noexcept { return PyRef::borrow(self).release(); }

PyObject* close_stream(PyObject* self, PyObject* /*unused*/) noexcept {
  return with_stream(self, [](AgentStream& stream) -> PyExpected<PyRef> {
    stream.close();
    return none();
  });
}

PyObject* enter(PyObject* self, PyObject* /*unused*/) noexcept { return PyRef::borrow(self).release(); }

PyObject* leave(PyObject* self, PyObject* /*args*/) noexcept { return close_stream(self, nullptr); }

PyObject* result_of(PyObject* self, void* /*closure*/) noexcept {
  return run_in_entry_frame([&] { return stream_of(self).result(); });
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

PyExpected<PyRef> new_int(long value) {
  PyRef number = PyRef::steal(PyLong_FromLong(value));
  if (!number) {
    return ModuleError::fetch_pending();
  }
  return number;
}

PyExpected<PyRef> new_float(double value) {
  PyRef number = PyRef::steal(PyFloat_FromDouble(value));
  if (!number) {
    return ModuleError::fetch_pending();
  }
  return number;
}

PyRef new_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyObject* fileno_of(PyObject* self, PyObject* /*unused*/) noexcept {
  return with_stream(self, [](AgentStream& stream) { return new_int(stream.fileno()); });
}

PyObject* deadline_in(PyObject* self, PyObject* /*unused*/) noexcept {
  return with_stream(self, [](AgentStream& stream) -> PyExpected<PyRef> {
    const std::optional<double> seconds = stream.seconds_to_deadline();
    return seconds ? new_float(*seconds) : none();
  });
}

PyObject* terminate(PyObject* self, PyObject* /*unused*/) noexcept {
  return with_stream(self, [](AgentStream& stream) -> PyExpected<PyRef> { return new_bool(stream.terminate()); });
}

PyObject* leader_ended(PyObject* self, PyObject* /*unused*/) noexcept {
  return with_stream(self, [](AgentStream& stream) -> PyExpected<PyRef> { return new_bool(stream.leader_ended()); });
}

PyObject* grace_left(PyObject* self, PyObject* /*unused*/) noexcept {
  return with_stream(self, [](AgentStream& stream) { return new_float(stream.grace_left()); });
}

PyObject* kill(PyObject* self, PyObject* /*unused*/) noexcept {
  return with_stream(self, [](AgentStream& stream) -> PyExpected<PyRef> {
    stream.kill();
    return none();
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

// An unclosed stream stops its agent when it is collected: the full stop,
// with the grace, and any exception pending meanwhile kept as it is.
void deallocate(PyObject* self) noexcept {
  auto* object = reinterpret_cast<StreamObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (object->stream != nullptr) {
    PyObject* error_type = nullptr;
    PyObject* error_value = nullptr;
    PyObject* error_traceback = nullptr;
    PyErr_Fetch(&error_type, &error_value, &error_traceback);
    live_streams().erase(object->stream);
    try {
      object->stream->close();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the agent is killed and reaped below all the same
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
    {"__enter__", method(enter), METH_NOARGS, "__enter__($self, /)\n--\n\n"},
    {"__exit__", method(leave), METH_VARARGS, "__exit__($self, exc_type, exc, traceback, /)\n--\n\nClose the stream."},
    {"_next_ready", method(next_ready), METH_VARARGS, "_next_ready($self, wait, end, /)\n--\n\n"},
    {"_fileno", method(fileno_of), METH_NOARGS, "_fileno($self, /)\n--\n\n"},
    {"_deadline_in", method(deadline_in), METH_NOARGS, "_deadline_in($self, /)\n--\n\n"},
    {"_terminate", method(terminate), METH_NOARGS, "_terminate($self, /)\n--\n\n"},
    {"_leader_ended", method(leader_ended), METH_NOARGS, "_leader_ended($self, /)\n--\n\n"},
    {"_grace_left", method(grace_left), METH_NOARGS, "_grace_left($self, /)\n--\n\n"},
    {"_kill", method(kill), METH_NOARGS, "_kill($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"result", result_of, nullptr, "The result, once the stream has ended well.", nullptr},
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
                    "One agent run read as it goes: iterate it for the events; see vurda.stream.")},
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
  live_streams().insert(stream.get());
  reinterpret_cast<StreamObject*>(object.get())->stream = stream.release();
  return object;
}

void stop_live_streams() noexcept {
  const std::vector<AgentStream*> live(live_streams().begin(), live_streams().end());
  // The idle ones first, with the full stop: parking (below) would catch this thread too.
  for (const bool busy : {false, true}) {
    if (busy) {
      AgentStream::interpreter_exiting();
    }
    for (AgentStream* stream : live) {
      if (stream->busy() == busy) {
        try {
          stream->kill_at_exit();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the next agent is stopped all the same
        }
      }
    }
  }
}

}  // namespace vurda
