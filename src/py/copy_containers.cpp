/*
 * Copies a tree of lists and dicts by recursion, giving back a new reference at each level. The
 * exact type checks mean that anything else, a subclass of list or dict included, is shared and
 * not copied.
 */
#include "py/copy_containers.h"

namespace vurda {

PyExpected<PyRef> copy_containers(PyObject* object) {
  if (PyList_CheckExact(object)) {
    const Py_ssize_t size = PyList_Size(object);
    PyRef list = PyRef::steal(PyList_New(size));
    if (!list) {
      return ModuleError::fetch_pending();
    }
    // PyList_New leaves its slots null; each is filled in turn, and PyList_SetItem takes over the
    // reference released to it.
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(object, i));
      PyExpected<PyRef> copy = copy_containers(item.get());
      if (!copy) {
        return std::move(copy).error();
      }
      (void)PyList_SetItem(list.get(), i, std::move(*copy).release());
    }
    return list;
  }
  if (PyDict_CheckExact(object)) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
      return ModuleError::fetch_pending();
    }
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object, &position, &key, &value) != 0) {
      // PyDict_Next lends its key and value, so both are held while the value is copied.
      PyRef held_key = PyRef::borrow(key);
      PyRef held_value = PyRef::borrow(value);
      PyExpected<PyRef> copy = copy_containers(held_value.get());
      if (!copy) {
        return std::move(copy).error();
      }
      if (PyDict_SetItem(dict.get(), held_key.get(), copy->get()) < 0) {
        return ModuleError::fetch_pending();
      }
    }
    return dict;
  }
  return PyRef::borrow(object);
}

}  // namespace vurda
