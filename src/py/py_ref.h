// Owning handle for one strong reference to a Python object.
#pragma once

#include <Python.h>

#include <utility>

namespace vurda {

// Holds at most one strong reference and drops it when destroyed. A moved-from
// handle is empty. Must only be created, moved and destroyed with the
// interpreter lock held.
class PyRef {
 public:
  PyRef() noexcept = default;

  // Takes over a new reference (which may be null).
  [[nodiscard]] static PyRef steal(PyObject* object) noexcept { return PyRef(object); }

  // Adds a reference of its own to a borrowed object (which may be null).
  [[nodiscard]] static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  [[nodiscard]] PyObject* get() const noexcept { return object_; }
  [[nodiscard]] explicit operator bool() const noexcept { return object_ != nullptr; }

  // Gives the reference to the caller; the handle is empty afterwards.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace vurda
