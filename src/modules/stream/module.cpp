/*
 * Builds the `_stream` Python module and the functions it offers. A call to stream() or _prepare()
 * goes through convert_request, which turns the Python arguments into a StreamRequest; an
 * AgentStream is then started or only prepared from it and wrapped in a Python object. Errors
 * travel back as PyExpected values up to run_in_entry_frame, at the border with the interpreter.
 * Module setup adds the functions, the Stream type and AgentError, and last registers an exit
 * handler that stops the streams still live.
 */
#include "modules/stream/module.h"

#include <array>

#include "binding/binder.h"
#include "binding/convert.h"
#include "binding/messages.h"
#include "binding/stream_convert.h"
#include "modules/stream/stream_type.h"
#include "process/launch.h"
#include "py/agent_error.h"
#include "py/entry_frame.h"
#include "py/module_once.h"
#include "py/stream.h"

namespace vurda {
namespace {

constexpr std::array<std::string_view, 1> stream_positional = {"prompt"};
// The order is fixed by convert_request, which reads the slots by number: slot 0 is the prompt and
// the keyword at index k here lands in slot k + 1, so "json_result" is slot 1 and "redact" slot
// 13. A name inserted in the middle shifts every later number there.
constexpr std::array<KeywordOnlyParameter, 13> stream_keywords = {{
    {"json_result", false},
    {"timeout", false},
    {"idle_timeout", false},
    {"grace", false},
    {"cwd", false},
    {"env", false},
    {"stderr", false},
    {"args", false},
    {"pass_fds", false},
    {"executable", false},
    {"leave_group", false},
    {"record", false},
    {"redact", false},
}};
// Used for _prepare() as well, since both functions bind their arguments in convert_request.
constexpr CallSignature stream_signature = {"stream", "", stream_positional, 0, 1, stream_keywords};

// The signature lines in both docstrings spell this value out as text, so a change here must be
// made there too.
constexpr double default_grace = 5.0;

// Checks and converts the arguments one after the other and returns at the first error, so with
// several bad ones the caller hears of the earliest converted. The order is that of the slots,
// except that redact comes before record. No agent is started here.
PyExpected<StreamRequest> convert_request(PyObject* args, PyObject* kwargs) {
  // These references last only until the function returns; whatever the request needs later must
  // be converted to a C++ value or hold a reference of its own.
  std::array<PyRef, stream_signature.slot_count()> slots;
  if (auto bound = bind_arguments(stream_signature, args, kwargs, slots); !bound) {
    return std::move(bound).error();
  }
  StreamRequest request;
  PyExpected<std::string> prompt = convert_text(slots[0].get(), "prompt");
  if (!prompt) {
    return std::move(prompt).error();
  }
  request.prompt = std::move(*prompt);
  PyExpected<std::optional<bool>> json_result = convert_optional_flag(slots[1].get(), "json_result");
  if (!json_result) {
    return std::move(json_result).error();
  }
  // None and an omitted argument both count as true; only an explicit false value turns the flag
  // off.
  request.result_flag = json_result->value_or(true);
  PyExpected<std::optional<double>> timeout = convert_optional_limit(slots[2].get(), "timeout");
  if (!timeout) {
    return std::move(timeout).error();
  }
  request.limits.timeout = *timeout;
  PyExpected<std::optional<double>> idle_timeout = convert_optional_limit(slots[3].get(), "idle_timeout");
  if (!idle_timeout) {
    return std::move(idle_timeout).error();
  }
  request.limits.idle_timeout = *idle_timeout;
  // Unlike the two timeouts, grace has no "no limit" state, so the default goes into the
  // conversion and a plain number comes out.
  PyExpected<double> grace = convert_grace(slots[4].get(), default_grace);
  if (!grace) {
    return std::move(grace).error();
  }
  request.limits.grace = *grace;
  PyExpected<std::optional<std::string>> cwd = convert_optional_path(slots[5].get(), "cwd");
  if (!cwd) {
    return std::move(cwd).error();
  }
  // Asked only when a directory was given, so that calls without cwd still work on a system that
  // cannot change it. Refusing here gives a ValueError before any agent is started.
  if (*cwd && !can_change_directory()) {
    return ModuleError::deferred(ErrorClass::value_error, binding_message(BindingMessage::no_working_directory));
  }
  request.working_directory = std::move(*cwd);
  PyExpected<std::optional<std::vector<std::string>>> env = convert_optional_environment(slots[6].get(), "env");
  if (!env) {
    return std::move(env).error();
  }
  // No value means that this process's environment is inherited, whereas an empty list of entries
  // is a whole environment with nothing in it; the two must stay distinct.
  request.environment = std::move(*env);
  PyExpected<ErrorChoice> standard_error = convert_error_choice(slots[7].get());
  if (!standard_error) {
    return std::move(standard_error).error();
  }
  // The route says where standard error goes, and the descriptor travels with it for the case
  // where the caller named one.
  request.standard_error = standard_error->route;
  request.error_descriptor = standard_error->descriptor;
  PyExpected<std::vector<std::string>> options = convert_texts(slots[8].get(), "args");
  if (!options) {
    return std::move(options).error();
  }
  request.options = std::move(*options);
  PyExpected<std::vector<int>> pass_fds = convert_descriptors(slots[9].get(), "pass_fds");
  if (!pass_fds) {
    return std::move(pass_fds).error();
  }
  request.pass_descriptors = std::move(*pass_fds);
  PyExpected<std::optional<std::string>> executable = convert_optional_path(slots[10].get(), "executable");
  if (!executable) {
    return std::move(executable).error();
  }
  request.executable = std::move(*executable);
  PyExpected<std::optional<bool>> leave_group = convert_optional_flag(slots[11].get(), "leave_group");
  if (!leave_group) {
    return std::move(leave_group).error();
  }
  // Here an omitted argument means false, the opposite of json_result's default.
  request.limits.leave_group = leave_group->value_or(false);
  // A function redacts on the caller's thread; patterns in the writer.
  PyObject* redact = slots[13].get();
  // A callable is kept away from convert_redaction, which is given null in its place, and is
  // attached to the request further down, once it is known whether there is a record.
  const bool by_function = redact != nullptr && PyCallable_Check(redact) != 0;
  PyExpected<Redaction> redaction = convert_redaction(by_function ? nullptr : redact);
  if (!redaction) {
    return std::move(redaction).error();
  }
  // Last: the cassette is opened, and made, only for a call whose arguments are right.
  PyExpected<std::shared_ptr<CassetteWriter>> record = convert_record(slots[12].get(), std::move(*redaction));
  if (!record) {
    return std::move(record).error();
  }
  request.record = std::move(*record);
  // Without a record there is nothing to redact, so the function is then dropped. With one, the
  // writer must be told that redaction happens on the caller's side, and the request must carry
  // the function; the two settings belong together.
  if (by_function && request.record) {
    request.record->redact_on_caller();
    // The slot's reference ends with this call, so the request takes one of its own to keep the
    // function alive.
    request.redactor = PyRef::borrow(redact);
  }
  return request;
}

// Converts, starts the agent, and wraps the running stream. The request is moved into start() and
// must not be used after that; the unique_ptr then passes ownership of the stream on to the Python
// object.
PyExpected<PyRef> stream_body(PyObject* args, PyObject* kwargs) {
  PyExpected<StreamRequest> request = convert_request(args, kwargs);
  if (!request) {
    return std::move(request).error();
  }
  PyExpected<std::unique_ptr<AgentStream>> stream = AgentStream::start(std::move(*request));
  if (!stream) {
    return std::move(stream).error();
  }
  return make_stream_object(std::move(*stream));
}

// Called by the interpreter through a C function pointer. Being noexcept, it would end the process
// if a C++ exception got out, so the work is done inside run_in_entry_frame.
PyObject* stream_entry(PyObject* /*self*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_in_entry_frame([&] { return stream_body(args, kwargs); });
}

// stream()'s arguments checked now, the agent started by Stream._launch()
// (astream starts it off the event loop's thread) or by the first step.
PyExpected<PyRef> prepare_body(PyObject* args, PyObject* kwargs) {
  // The same conversion as for stream(), so a wrong argument is reported by this call and not
  // later, when the agent starts.
  PyExpected<StreamRequest> request = convert_request(args, kwargs);
  if (!request) {
    return std::move(request).error();
  }
  PyExpected<std::unique_ptr<AgentStream>> stream = AgentStream::prepare(std::move(*request));
  if (!stream) {
    return std::move(stream).error();
  }
  return make_stream_object(std::move(*stream));
}

PyObject* prepare_entry(PyObject* /*self*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_in_entry_frame([&] { return prepare_body(args, kwargs); });
}

// Takes no account of its arguments, as it acts on the live streams of the whole process. The
// interpreter expects a new reference as the result, even for None.
PyObject* stop_at_exit(PyObject* /*self*/, PyObject* /*unused*/) noexcept {
  stop_live_streams();
  return PyRef::borrow(Py_None).release();
}

// The method table is left null because run_module_body creates the function objects itself. The
// state size of 0 means the module keeps no state of its own in the interpreter; what it shares is
// process-wide.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_stream",
    "The stream: the agent's events handed over as they arrive.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Never released: the function objects point into them.
PyMethodDef stream_definition = {
    "stream",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "stream(prompt, *, json_result=None, timeout=None, idle_timeout=None, grace=5.0, cwd=None, env=None, "
    "stderr='inherit', args=(), pass_fds=(), executable=None, leave_group=False, record=None, redact=None)\n--\n\n"
    "Start the agent on the prompt and return a Stream of its events, read as they arrive.\n"
    "\n"
    "The agent is started as `codex --json-events [--json-result] ARGS... PROMPT` (VURDA_BIN\n"
    "names another program), in a process group of its own. Iterate the stream for its events,\n"
    "each a JSON value made Python objects; once the iteration is over, `result` is the agent's\n"
    "result. The agent's failures are raised from the iteration as AgentError, a deadline as\n"
    "TimeoutError, a start failure as RuntimeError; each stops the agent first.\n"
    "\n"
    "Args:\n"
    "    prompt: the text given to the agent, as its last argument.\n"
    "    json_result: False leaves out `--json-result`; None or True passes it.\n"
    "    timeout: seconds for the whole run, or None for no limit; when they pass, the agent\n"
    "        is stopped and TimeoutError raised.\n"
    "    idle_timeout: seconds the agent may write nothing, or None for no limit; likewise.\n"
    "    grace: seconds a stop waits for the agent after SIGTERM to its group, before SIGKILL\n"
    "        (finite, 0 or more).\n"
    "    cwd: the agent's working directory (a path), or None for this process's.\n"
    "    env: the agent's whole environment (names and values as str, bytes or paths), or None\n"
    "        to inherit this process's.\n"
    "    stderr: where the agent's standard error goes: \"inherit\" (or None) this process's,\n"
    "        \"capture\" keeps its last 64 KiB for `Stream.stderr` and AgentError.stderr,\n"
    "        \"discard\" drops it; or a descriptor, or a file object with a fileno().\n"
    "        subprocess.PIPE means \"capture\" and subprocess.DEVNULL \"discard\".\n"
    "    args: the agent's own options (a sequence of str), given before the prompt.\n"
    "    pass_fds: descriptors that stay open in the agent besides 0, 1 and 2.\n"
    "    executable: the program to start (a path, or a name found along PATH now), or None\n"
    "        for VURDA_BIN's, else codex.\n"
    "    leave_group: True leaves running what the agent started in its group once the agent\n"
    "        has ended; by default those processes are stopped as a stop would.\n"
    "    record: a cassette to record the run in (a path, or a file open for writing bytes), or\n"
    "        None; see docs/cassettes.md.\n"
    "    redact: regular expressions whose matches are replaced in what is recorded; or a\n"
    "        function given each line (bytes, without its newline) and each argument, returning\n"
    "        the bytes to record, called on the thread that steps the stream; or None.\n"
    "\n"
    "Returns:\n"
    "    The Stream. Use it in a `with` block, which stops the agent if it still runs.",
};
// The cast hides the entry's real type from the compiler, so the flags must agree with it:
// METH_VARARGS | METH_KEYWORDS makes the interpreter pass three arguments. The text before "--" is
// what Python's inspect shows as the signature.
PyMethodDef prepare_definition = {
    "_prepare",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(prepare_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "_prepare(prompt, *, json_result=None, timeout=None, idle_timeout=None, grace=5.0, cwd=None, env=None, "
    "stderr='inherit', args=(), pass_fds=(), executable=None, leave_group=False, record=None, redact=None)\n--\n\n"
    "A Stream as stream() makes it, whose agent starts at its _launch() or first step.",
};
// METH_NOARGS still passes two arguments, the second of them null, which is why stop_at_exit has
// an unused parameter.
PyMethodDef stop_at_exit_definition = {
    "_stop_at_exit",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stop_at_exit)),
    METH_NOARGS,
    "_stop_at_exit()\n--\n\nStop the agent of every stream still open: at interpreter exit.",
};

// The process-wide cells of the definition.
ModuleOnce once;

// Consumes `value` in both outcomes. A null value means that the call which made it failed and
// left its exception pending, so callers can pass the result of a creating call straight in.
// PyModule_AddObject takes the reference only on success; on failure `value` still owns it and
// drops it.
PyExpected<void> set_attribute(PyObject* module, const char* name, PyRef value) {
  if (!value || PyModule_AddObject(module, name, value.get()) < 0) {
    return ModuleError::fetch_pending();
  }
  (void)value.release();  // PyModule_AddObject took it over
  return {};
}

// Stops every stream's agent before the interpreter goes away.
PyExpected<void> register_exit_stop(PyObject* module) {
  PyRef stop = PyRef::steal(PyCMethod_New(&stop_at_exit_definition, module, nullptr, nullptr));
  if (!stop) {
    return ModuleError::fetch_pending();
  }
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) {
    return ModuleError::fetch_pending();
  }
  // atexit keeps its own reference to the function, so the local ones may go when this returns.
  // register hands the function back, and that result matters only for telling success from
  // failure.
  PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", stop.get()));
  if (!registered) {
    return ModuleError::fetch_pending();
  }
  return {};
}

// Fills the new module and stops at the first step that fails, with the error passed on. The exit
// handler is registered last, so a setup that fails earlier leaves none behind.
PyExpected<void> run_module_body(PyObject* module) {
  // Given to the function objects as their `__module__`; they hold references of their own, so
  // this one can end here.
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) {
    return ModuleError::fetch_pending();
  }
  if (auto set = set_attribute(module, "stream",
                               PyRef::steal(PyCMethod_New(&stream_definition, module, module_name.get(), nullptr)));
      !set) {
    return set;
  }
  if (auto set = set_attribute(module, "_prepare",
                               PyRef::steal(PyCMethod_New(&prepare_definition, module, module_name.get(), nullptr)));
      !set) {
    return set;
  }
  PyExpected<PyObject*> type = stream_type();
  if (!type) {
    return std::move(type).error();
  }
  // set_attribute consumes a reference, while stream_type() hands out a bare pointer, so a new
  // reference is made for the module. The same holds for AgentError below.
  if (auto set = set_attribute(module, "Stream", PyRef::borrow(*type)); !set) {
    return set;
  }
  PyObject* const agent_error = agent_error_class();
  if (agent_error == nullptr) {
    return ModuleError::fetch_pending();
  }
  if (auto set = set_attribute(module, "AgentError", PyRef::borrow(agent_error)); !set) {
    return set;
  }
  // `_prepare` is left out, so a star import does not bring it in.
  if (auto set =
          set_attribute(module, "__all__", PyRef::steal(Py_BuildValue("[sss]", "AgentError", "stream", "Stream")));
      !set) {
    return set;
  }
  return register_exit_stop(module);
}

PyExpected<PyRef> initialise() { return initialise_once(once, module_definition, run_module_body); }

}  // namespace

// Both PyInit__stream functions call this after naming their own address as the place to look for
// the keeper program.
PyObject* initialise_stream_module() noexcept { return run_in_entry_frame(initialise); }

}  // namespace vurda
