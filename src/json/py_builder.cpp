#include "json/py_builder.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>

#include "lib/kept_room.h"

namespace vurda {
namespace {

// Keys up to this size are cached, in this many places: enough for the
// members that events repeat, bounded against an agent that writes endless
// distinct keys.
constexpr std::size_t cached_key_size = 32;
constexpr std::size_t cached_key_slots = 512;

// The first eight bytes as a big-endian number, so that numbers compare as
// the bytes do; shorter keys are padded with zero bytes.
std::uint64_t prefix_of(std::string_view bytes) noexcept {
  std::uint64_t prefix = 0;
  if (bytes.size() >= sizeof prefix) {
    std::memcpy(&prefix, bytes.data(), sizeof prefix);
    if constexpr (std::endian::native == std::endian::little) {
      prefix = __builtin_bswap64(prefix);
    }
    return prefix;
  }
  for (std::size_t i = 0; i < sizeof prefix; ++i) {
    prefix = (prefix << 8) | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0U);
  }
  return prefix;
}

// A cheap hash of a short key: its prefix, its length and its last byte.
std::size_t key_slot(std::uint64_t prefix, std::string_view bytes) noexcept {
  const std::uint64_t mixed =
      (prefix ^ (std::uint64_t{bytes.size()} << 56) ^ static_cast<unsigned char>(bytes.back())) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>(mixed >> 40) % cached_key_slots;
}

}  // namespace

void PyObjectBuilder::begin_text() noexcept {
  open_.clear();
  elements_.clear();
  members_.clear();
  release_if_large(keys_);
  release_if_large(decoded_);
  release_if_large(narrowed_);
  done_ = PyRef();
  failure_.reset();
  not_utf8_ = false;
}

Expected<PyRef> PyObjectBuilder::take() {
  if (not_utf8_) {
    return PyRef();
  }
  if (failure_) {
    ModuleError error = std::move(*failure_);
    failure_.reset();
    return error;
  }
  return std::move(done_);
}

void PyObjectBuilder::fail() {
  if (!failure_) {
    failure_.emplace(ModuleError::fetch_pending());
  }
}

// A str could not be made of a text's bytes: they are not UTF-8, which is
// the output's failure, not the interpreter's.
void PyObjectBuilder::fail_text() {
  if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError) != 0) {
    PyErr_Clear();
    not_utf8_ = true;
    return;
  }
  fail();
}

std::string_view PyObjectBuilder::key_of(const Member& member) const noexcept {
  return member.text != nullptr ? std::string_view(member.text, member.size)
                                : std::string_view(keys_).substr(member.decoded_offset, member.size);
}

// A finished object: the element or member value of the innermost open
// container, or the whole text's object.
void PyObjectBuilder::put(PyRef object) {
  if (failed()) {
    return;
  }
  if (!object) {
    fail();
    return;
  }
  if (open_.empty()) {
    done_ = std::move(object);
  } else if (open_.back().object) {
    members_.back().value = std::move(object);
  } else {
    elements_.push_back(std::move(object));
  }
}

void PyObjectBuilder::null() { put(PyRef::borrow(Py_None)); }

void PyObjectBuilder::boolean(bool value) { put(PyRef::borrow(value ? Py_True : Py_False)); }

void PyObjectBuilder::number(JsonNumber value) {
  if (failed()) {
    return;
  }
  switch (value.form()) {
    case JsonNumberForm::non_negative_integer:
      put(PyRef::steal(PyLong_FromUnsignedLongLong(value.as_uint64())));
      return;
    case JsonNumberForm::negative_integer:
      put(PyRef::steal(PyLong_FromLongLong(value.as_int64())));
      return;
    case JsonNumberForm::floating:
      // The writer writes the shortest digits that read back as this double,
      // and json.loads reads them back as exactly this double.
      put(PyRef::steal(PyFloat_FromDouble(value.as_double())));
      return;
  }
}

PyRef PyObjectBuilder::text_object(const JsonStringText& value) {
  std::string_view bytes = value.text;
  if (value.escapes != JsonStringText::Escapes::none) {
    decoded_.clear();
    value.decode(decoded_);
    bytes = decoded_;
  }
  return str_of(bytes);
}

// The str of UTF-8 bytes. Text whose characters all lie in Latin-1, the most
// common kind beyond ASCII, is narrowed here to a byte per character, which
// the interpreter copies without decoding; at any other sequence beyond
// ASCII, valid or not, the interpreter's decoder takes the whole text, and
// makes the same str or finds the same fault.
PyRef PyObjectBuilder::str_of(std::string_view bytes) {
  constexpr std::uint64_t high_bits = 0x8080808080808080U;
  const auto* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = cursor + bytes.size();
  if (narrowed_.size() < bytes.size()) {
    narrowed_.resize(bytes.size());
  }
  char* out = narrowed_.data();
  bool beyond_ascii = false;
  while (cursor != end) {
    if (end - cursor >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, cursor, sizeof word);
      // The output never runs ahead of the input, so a whole word fits.
      std::memcpy(out, &word, sizeof word);
      const std::uint64_t high = word & high_bits;
      if (high == 0) {
        cursor += 8;
        out += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        const int ascii = std::countr_zero(high) / 8;
        cursor += ascii;
        out += ascii;
      }
    }
    const unsigned char lead = *cursor;
    if (lead < 0x80) {
      *out++ = static_cast<char>(lead);
      ++cursor;
    } else if ((lead == 0xC2 || lead == 0xC3) && end - cursor >= 2 && (cursor[1] & 0xC0U) == 0x80) {
      *out++ = static_cast<char>(((lead & 0x03U) << 6) | (cursor[1] & 0x3FU));
      cursor += 2;
      beyond_ascii = true;
    } else {
      return PyRef::steal(PyUnicode_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    }
  }
  if (!beyond_ascii) {
    return PyRef::steal(PyUnicode_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  }
  return PyRef::steal(
      PyUnicode_DecodeLatin1(narrowed_.data(), static_cast<Py_ssize_t>(out - narrowed_.data()), nullptr));
}

void PyObjectBuilder::string(const JsonStringText& value) {
  if (failed()) {
    return;
  }
  PyRef text = text_object(value);
  if (!text) {
    fail_text();
    return;
  }
  put(std::move(text));
}

void PyObjectBuilder::begin_array() {
  if (failed()) {
    return;
  }
  open_.push_back(Open{false, elements_.size()});
}

void PyObjectBuilder::end_array() {
  if (failed()) {
    return;
  }
  const std::size_t first = open_.back().first;
  open_.pop_back();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(elements_.size() - first)));
  if (list) {
    for (std::size_t i = first; i < elements_.size(); ++i) {
      // PyList_SetItem takes over the reference.
      (void)PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i - first), elements_[i].release());
    }
  }
  elements_.resize(first);
  put(std::move(list));
}

void PyObjectBuilder::begin_object() {
  if (failed()) {
    return;
  }
  open_.push_back(Open{true, members_.size()});
}

PyRef PyObjectBuilder::key_object(std::string_view bytes, std::uint64_t prefix) {
  if (bytes.size() > cached_key_size || bytes.empty()) {
    return PyRef::steal(PyUnicode_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  }
  if (key_cache_.empty()) {
    key_cache_.resize(cached_key_slots);
  }
  CachedKey& slot = key_cache_[key_slot(prefix, bytes)];
  if (slot.key && slot.prefix == prefix && slot.bytes.size() == bytes.size() &&
      (bytes.size() <= sizeof prefix || slot.bytes == bytes)) {
    return PyRef::borrow(slot.key.get());
  }
  PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  if (key) {
    slot.prefix = prefix;
    slot.bytes.assign(bytes);
    slot.key = PyRef::borrow(key.get());
  }
  return key;
}

void PyObjectBuilder::key(const JsonStringText& key) {
  if (failed()) {
    return;
  }
  Member member{nullptr, 0, 0, 0, PyRef(), PyRef()};
  if (key.escapes == JsonStringText::Escapes::none) {
    member.text = key.text.data();
    member.size = key.text.size();
  } else {
    member.decoded_offset = keys_.size();
    key.decode(keys_);
    member.size = keys_.size() - member.decoded_offset;
  }
  member.prefix = prefix_of(key_of(member));
  member.key = key_object(key_of(member), member.prefix);
  if (!member.key) {
    fail_text();
    return;
  }
  members_.push_back(std::move(member));
}

// The dict of the members from `first` on, in byte order of their keys; of
// equal keys the last one's value stays, at the place of their key.
PyRef PyObjectBuilder::dict_of(std::size_t first) {
  const std::size_t count = members_.size() - first;
  order_.resize(count);
  std::iota(order_.begin(), order_.end(), first);
  // By key, and equal keys in text order: the last one set is the last written.
  const auto less = [this](std::size_t left, std::size_t right) {
    const Member& left_member = members_[left];
    const Member& right_member = members_[right];
    if (left_member.prefix != right_member.prefix) {
      return left_member.prefix < right_member.prefix;
    }
    const std::string_view left_key = key_of(left_member);
    const std::string_view right_key = key_of(right_member);
    return left_key < right_key || (left_key == right_key && left < right);
  };
  // Agents mostly write their keys in order already.
  if (!std::is_sorted(order_.begin(), order_.end(), less)) {
    std::sort(order_.begin(), order_.end(), less);
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) {
    return dict;
  }
  for (const std::size_t index : order_) {
    if (PyDict_SetItem(dict.get(), members_[index].key.get(), members_[index].value.get()) < 0) {
      return {};
    }
  }
  return dict;
}

void PyObjectBuilder::end_object() {
  if (failed()) {
    return;
  }
  const std::size_t first = open_.back().first;
  open_.pop_back();
  PyRef dict = dict_of(first);
  // The decoded keys of this object were the last ones appended.
  for (std::size_t i = first; i < members_.size(); ++i) {
    if (members_[i].text == nullptr) {
      keys_.resize(members_[i].decoded_offset);
      break;
    }
  }
  members_.resize(first);
  put(std::move(dict));
}

}  // namespace vurda

namespace vurda {

Expected<PyRef> copy_containers(PyObject* object) {
  if (PyList_CheckExact(object)) {
    const Py_ssize_t size = PyList_Size(object);
    PyRef list = PyRef::steal(PyList_New(size));
    if (!list) {
      return ModuleError::fetch_pending();
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(object, i));
      Expected<PyRef> copy = copy_containers(item.get());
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
      PyRef held_key = PyRef::borrow(key);
      PyRef held_value = PyRef::borrow(value);
      Expected<PyRef> copy = copy_containers(held_value.get());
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
