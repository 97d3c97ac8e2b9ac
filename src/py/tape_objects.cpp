#include "py/tape_objects.h"

#include <bit>
#include <cstdint>

#include "lib/kept_room.h"

namespace vurda {
namespace {

PyObject* str_of(const char* bytes, std::uint64_t count) {
  return PyUnicode_FromStringAndSize(bytes, static_cast<Py_ssize_t>(count));
}

}  // namespace

PyExpected<PyRef> TapeObjects::build(const JsonTape& tape, TapePlace& place) {
  const std::uint64_t* const words = tape.words.data();
  const char* const bytes = tape.bytes.data();
  std::size_t word = place.word;
  std::size_t byte = place.byte;
  if (keys_.empty()) {
    keys_.resize(tape_key_slots);
  }
  for (;;) {
    const std::uint64_t current = words[word++];
    const std::uint64_t payload = current >> tape_step_bits;
    PyRef made;
    switch (static_cast<TapeStep>(current & ((1U << tape_step_bits) - 1))) {
      case TapeStep::null:
        made = PyRef::borrow(Py_None);
        break;
      case TapeStep::true_value:
        made = PyRef::borrow(Py_True);
        break;
      case TapeStep::false_value:
        made = PyRef::borrow(Py_False);
        break;
      case TapeStep::small_integer:
        // An arithmetic shift brings back the sign of the payload's top bit.
        made = PyRef::steal(PyLong_FromLongLong(static_cast<std::int64_t>(current) >> tape_step_bits));
        break;
      case TapeStep::non_negative_integer:
        made = PyRef::steal(PyLong_FromUnsignedLongLong(words[word++]));
        break;
      case TapeStep::negative_integer:
        made = PyRef::steal(PyLong_FromLongLong(static_cast<std::int64_t>(words[word++])));
        break;
      case TapeStep::floating:
        // The writer writes the shortest digits that read back as this double,
        // and json.loads reads them back as exactly this double.
        made = PyRef::steal(PyFloat_FromDouble(std::bit_cast<double>(words[word++])));
        break;
      case TapeStep::utf8:
      case TapeStep::plain_key:
        made = PyRef::steal(str_of(bytes + byte, payload));
        byte += payload;
        break;
      case TapeStep::ascii:  // the Latin-1 decoder takes ASCII a little faster than the UTF-8 one
      case TapeStep::latin1:
        made = PyRef::steal(PyUnicode_DecodeLatin1(bytes + byte, static_cast<Py_ssize_t>(payload), nullptr));
        byte += payload;
        break;
      case TapeStep::cached_key:
        made = PyRef::borrow(keys_[payload].get());
        break;
      case TapeStep::new_key: {
        const std::uint64_t count = payload >> tape_key_slot_bits;
        made = PyRef::steal(str_of(bytes + byte, count));
        byte += count;
        keys_[payload & ((1U << tape_key_slot_bits) - 1)] = PyRef::borrow(made.get());
        break;
      }
      case TapeStep::array:
        made = list_of(payload);
        break;
      case TapeStep::object:
        made = dict_of(payload, nullptr);
        break;
      case TapeStep::sorted_object:
        made = dict_of(payload, words + word);
        word += payload;
        break;
      case TapeStep::text_end: {
        place = TapePlace{word, byte, place.texts + 1};
        PyRef done = std::move(made_.back());
        made_.pop_back();
        release_if_large(made_);  // what a huge text needed is not kept for the next
        return done;
      }
    }
    if (!made) {
      made_.clear();
      return ModuleError::fetch_pending();
    }
    made_.push_back(std::move(made));
  }
}

PyRef TapeObjects::list_of(std::size_t count) {
  // With 3 objects on the stack and a count of 2, first is 1, and entries 1 and 2 become the list.
  // They are dropped even when no list could be made.
  const std::size_t first = made_.size() - count;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (list) {
    for (std::size_t i = 0; i < count; ++i) {
      // PyList_SetItem takes over the reference.
      (void)PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), made_[first + i].release());
    }
  }
  drop_from(first);
  return list;
}

void TapeObjects::drop_from(std::size_t first) noexcept {
  while (made_.size() > first) {
    made_.pop_back();
  }
}

// `order` gives the members in the order to set them, or none when that is
// the order written.
PyRef TapeObjects::dict_of(std::size_t count, const std::uint64_t* order) {
  const std::size_t first = made_.size() - 2 * count;
  PyRef dict = PyRef::steal(PyDict_New());
  for (std::size_t i = 0; dict && i < count; ++i) {
    // Keys and values alternate: with first at 1, member 1 has its key at 3 and its value at 4.
    // PyDict_SetItem adds references of its own, so the stack's are still dropped below.
    const std::size_t member = first + 2 * (order != nullptr ? order[i] : i);
    if (PyDict_SetItem(dict.get(), made_[member].get(), made_[member + 1].get()) < 0) {
      // Emptying dict ends the loop and tells build() that an exception is pending.
      dict = PyRef();
    }
  }
  drop_from(first);
  return dict;
}

}  // namespace vurda
