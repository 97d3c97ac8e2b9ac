// Running a wait with the interpreter lock released.
#pragma once

#include <Python.h>

#include <type_traits>

#include "py/exit_gate.h"

namespace vurda {

// Runs `work` with the interpreter lock released, then takes the lock back,
// unless interpreter exit closed the gate meanwhile: then `before_parking`
// runs (still without the lock) and the thread parks. Neither may make an
// interpreter call or touch a Python object.
template <class Work, class BeforeParking>
auto without_lock(Work&& work, BeforeParking&& before_parking) noexcept -> decltype(work()) {
  static_assert(noexcept(work()), "a wait without the lock must not throw");
  static_assert(noexcept(before_parking()), "a stop without the lock must not throw");
  ExitGate& gate = ExitGate::current();
  gate.enter();
  PyThreadState* const saved = PyEval_SaveThread();
  auto take_back = [&]() noexcept {
    if (!gate.may_return()) {
      before_parking();
      gate.parking();
      ExitGate::park();
    }
    PyEval_RestoreThread(saved);
    gate.returned();
  };
  if constexpr (std::is_void_v<decltype(work())>) {
    work();
    take_back();
  } else {
    auto outcome = work();
    take_back();
    return outcome;
  }
}

}  // namespace vurda
