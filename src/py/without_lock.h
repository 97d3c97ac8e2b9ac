// Running a wait with the interpreter lock released.
#pragma once

#include <Python.h>

#include <type_traits>

namespace vurda {

// Runs `work` with the interpreter lock released, then takes the lock back.
// `work` must make no interpreter call and touch no Python object.
template <class Work>
auto without_lock(Work&& work) noexcept -> decltype(work()) {
  static_assert(noexcept(work()), "a wait without the lock must not throw");
  PyThreadState* const saved = PyEval_SaveThread();
  if constexpr (std::is_void_v<decltype(work())>) {
    work();
    PyEval_RestoreThread(saved);
  } else {
    auto outcome = work();
    PyEval_RestoreThread(saved);
    return outcome;
  }
}

}  // namespace vurda
