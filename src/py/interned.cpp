#include "py/interned.h"

#include <array>
#include <cstddef>

namespace vurda {

PyObject* interned(Name name) {
  static constexpr std::array<const char*, 8> texts = {
      "__name__", "__all__", "__qualname__", "__module__", "__bool__", "__mro__", "__dict__", "__get__",
  };
  // Kept for the life of the process, like the interpreter's own interned strings.
  static std::array<PyObject*, texts.size()> cells{};
  const auto index = static_cast<std::size_t>(name);
  if (cells[index] == nullptr) {
    cells[index] = PyUnicode_InternFromString(texts[index]);
  }
  return cells[index];
}

}  // namespace vurda
