#include "modules/vurda/functions.h"

#include <array>

#include "agent/auth.h"
#include "binding/binder.h"
#include "binding/convert.h"
#include "py/entry_frame.h"
#include "py/run.h"

namespace vurda {
namespace {

constexpr std::array<std::string_view, 1> auth_parameters = {"provider"};
constexpr CallSignature auth_signature = {"auth", "", auth_parameters, 0, 0, {}};

constexpr std::array<std::string_view, 3> run_parameters = {"prompt", "json_events", "json_result"};
constexpr CallSignature run_signature = {"run", "", run_parameters, 0, 1, {}};

PyExpected<PyRef> auth_body(PyObject* args, PyObject* kwargs) {
  std::array<PyRef, auth_signature.slot_count()> slots;
  if (auto bound = bind_arguments(auth_signature, args, kwargs, slots); !bound) {
    return std::move(bound).error();
  }
  PyExpected<std::optional<std::string>> provider = convert_optional_text(slots[0].get(), "provider");
  if (!provider) {
    return std::move(provider).error();
  }
  if (auto done = auth(*provider); !done) {
    return std::move(done).error();
  }
  return PyRef::borrow(Py_None);
}

PyExpected<PyRef> run_body(PyObject* args, PyObject* kwargs) {
  // The slots follow the order of run_parameters: 0 is the prompt, 1 json_events, 2 json_result.
  // Reordering the names means changing these indexes too.
  std::array<PyRef, run_signature.slot_count()> slots;
  if (auto bound = bind_arguments(run_signature, args, kwargs, slots); !bound) {
    return std::move(bound).error();
  }
  PyExpected<std::string> prompt = convert_text(slots[0].get(), "prompt");
  if (!prompt) {
    return std::move(prompt).error();
  }
  PyExpected<std::optional<bool>> json_events = convert_optional_flag(slots[1].get(), "json_events");
  if (!json_events) {
    return std::move(json_events).error();
  }
  PyExpected<std::optional<bool>> json_result = convert_optional_flag(slots[2].get(), "json_result");
  if (!json_result) {
    return std::move(json_result).error();
  }
  // An empty optional counts as true, so only an explicit false turns either flag off.
  return run_prompt(PromptRequest{
      .prompt = std::move(*prompt),
      .events_wanted = json_events->value_or(true),
      .result_flag = json_result->value_or(true),
  });
}

// A signal that came while the agent ran (Ctrl-C reaches the whole group) is
// handled when the call ends, as after any wait in C: what a handler raises
// replaces the call's outcome, so that KeyboardInterrupt comes from this call.
PyExpected<PyRef> after_pending_signals(PyExpected<PyRef> outcome) {
  if (PyErr_CheckSignals() < 0) {
    return ModuleError::fetch_pending();
  }
  return outcome;
}

}  // namespace

PyObject* auth_entry(PyObject* /*self*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_in_entry_frame([&] { return after_pending_signals(auth_body(args, kwargs)); });
}

PyObject* run_entry(PyObject* /*self*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_in_entry_frame([&] { return after_pending_signals(run_body(args, kwargs)); });
}

}  // namespace vurda
