// Python objects built from a tape.
#pragma once

#include <Python.h>

#include <vector>

#include "json/tape.h"
#include "lib/mapped_room.h"
#include "py/module_error.h"
#include "py/py_ref.h"

namespace vurda {

// Makes of each text on a tape the object that json.loads makes of the text
// write_json writes for it: dicts with their keys in byte order and the last
// of repeated keys, ints for integers, floats for doubles (the same double),
// str, list, None, True, False. One builder serves the tapes of one writer,
// in the order written, since it keeps the str of the keys that the writer
// names by their slot. Used with the interpreter lock held; every object it
// holds is a strong reference.
class TapeObjects {
 public:
  TapeObjects() = default;
  TapeObjects(TapeObjects&&) noexcept = default;
  TapeObjects& operator=(TapeObjects&&) noexcept = default;
  TapeObjects(const TapeObjects&) = delete;
  TapeObjects& operator=(const TapeObjects&) = delete;
  ~TapeObjects() = default;

  // The object of the text at `place`, which then stands at the next one;
  // requires place.texts < tape.texts. A failure is the interpreter's
  // (memory ran out), after which this builder serves no further text.
  [[nodiscard]] PyExpected<PyRef> build(const JsonTape& tape, TapePlace& place);

 private:
  [[nodiscard]] PyRef list_of(std::size_t count);
  [[nodiscard]] PyRef dict_of(std::size_t count, const std::uint64_t* order);
  // Drops what was made from `first` on: a loop the compiler sees through, where resize() is a call.
  void drop_from(std::size_t first) noexcept;

  std::vector<PyRef, MappedRoom<PyRef>> made_;  // values, and keys before their values, of the containers still open
  std::vector<PyRef> keys_;                     // by slot
};

}  // namespace vurda
