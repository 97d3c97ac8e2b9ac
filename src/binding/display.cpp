/*
 * Turns Python objects into owned UTF-8 strings, strictly or leniently. encode_utf8 and bytes_text
 * share one copy out of a bytes object and return the interpreter's exception on failure;
 * read_text builds on them and gives nothing instead. display_text answers even for an object
 * whose str() raises, by falling back to its type's name, read through read_text.
 */
#include "binding/display.h"

#include "binding/messages.h"
#include "lib/utf8.h"
#include "py/interned.h"

namespace vurda {

PyExpected<std::string> bytes_text(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) {
    return ModuleError::fetch_pending();
  }
  return std::string(data, static_cast<std::size_t>(size));
}

PyExpected<std::string> encode_utf8(PyObject* text) {
  PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(text));
  if (!bytes) {
    return ModuleError::fetch_pending();
  }
  return bytes_text(bytes.get());
}

std::optional<std::string> read_text(PyObject* object) {
  if (object == nullptr || !PyUnicode_Check(object)) {
    return std::nullopt;
  }
  PyExpected<std::string> text = encode_utf8(object);
  if (!text) {
    return std::nullopt;  // the interpreter's error is taken and dropped with it
  }
  return std::move(*text);
}

PyExpected<std::string> display_text(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  if (!text) {
    // Reporting takes the pending exception, so the lookup of the name starts with none set.
    PyErr_WriteUnraisable(object);
    // The hook ran Python code: the type is held while it is asked for its name.
    const PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
    PyRef type_name = get_attribute(type.get(), Name::dunder_name);
    // A null name is accepted here, so a failed lookup and a name that is no str both end in the
    // unnamed message.
    std::optional<std::string> name = read_text(type_name.get());
    if (!type_name) {
      PyErr_Clear();
    }
    if (!name) {
      return binding_message(BindingMessage::unprintable_unnamed);
    }
    return binding_message(BindingMessage::unprintable, {*name});
  }
  // With surrogatepass a lone surrogate is encoded as three bytes instead of failing, for
  // utf8_lossy to replace.
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
  if (!bytes) {
    return ModuleError::api_failure();
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) {
    return ModuleError::api_failure();
  }
  return utf8_lossy(std::string_view(data, static_cast<std::size_t>(size)));
}

}  // namespace vurda
