// Python objects built straight from what the JSON reader hands over.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/handler.h"
#include "lib/expected.h"
#include "lib/py_ref.h"

namespace vurda {

// Makes of one text the object that json.loads makes of the text write_json
// writes for it: dicts with their keys in byte order and the last of repeated
// keys, ints for integers, floats for doubles (the same double), str, list,
// None, True, False. No text is written. One builder serves many texts, its
// stacks and its cache of keys keeping their room. Used with the interpreter
// lock held; every object it holds is a strong reference.
class PyObjectBuilder final : public JsonHandler {
 public:
  PyObjectBuilder() = default;
  PyObjectBuilder(PyObjectBuilder&&) noexcept = default;
  PyObjectBuilder& operator=(PyObjectBuilder&&) noexcept = default;
  PyObjectBuilder(const PyObjectBuilder&) = delete;
  PyObjectBuilder& operator=(const PyObjectBuilder&) = delete;
  ~PyObjectBuilder() = default;

  // Forgets what the text before, finished or failed, left behind.
  void begin_text() noexcept;

  // After a text that read without error: its object, or the interpreter's
  // failure (memory ran out) while it was being made.
  [[nodiscard]] Expected<PyRef> take();

  // Whether making an object failed during this text: the reader's verdict
  // on the text does not count then.
  [[nodiscard]] bool failed() const noexcept { return failure_.has_value() || not_utf8_; }

  // Whether a string of this text was not UTF-8 (take() then gives nothing);
  // a text read without that is UTF-8 throughout, since outside its strings
  // the reader takes ASCII only.
  [[nodiscard]] bool not_utf8() const noexcept { return not_utf8_; }

  void null() override;
  void boolean(bool value) override;
  void number(JsonNumber value) override;
  void string(const JsonStringText& value) override;
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(const JsonStringText& key) override;
  void end_object() override;

 private:
  struct Open {
    bool object;
    std::size_t first;  // its first element or member on the stack
  };
  struct Member {
    // The key's bytes: where they stand in the text, or, when the key holds
    // escapes, decoded into keys_ (an offset, since keys_ may move).
    const char* text;
    std::size_t size;
    std::size_t decoded_offset;
    std::uint64_t prefix;  // the first eight bytes, big-endian, zero-padded: orders most keys at once
    PyRef key;
    PyRef value;
  };
  // A str made for a short key, found again by its bytes.
  struct CachedKey {
    std::uint64_t prefix;
    std::string bytes;
    PyRef key;
  };

  void put(PyRef object);
  void fail();
  void fail_text();
  [[nodiscard]] std::string_view key_of(const Member& member) const noexcept;
  [[nodiscard]] PyRef key_object(std::string_view bytes, std::uint64_t prefix);
  [[nodiscard]] PyRef text_object(const JsonStringText& value);
  [[nodiscard]] PyRef str_of(std::string_view bytes);
  [[nodiscard]] PyRef dict_of(std::size_t first);

  std::vector<Open> open_;
  std::vector<PyRef> elements_;  // of the arrays still open
  std::vector<Member> members_;  // of the objects still open
  std::string keys_;
  std::string decoded_;
  std::string narrowed_;  // a text of Latin-1 characters, one byte each
  std::vector<std::size_t> order_;
  // The str of short keys met so far, by a hash of their bytes; a new key
  // takes the place of an old one with the same hash. Events repeat a few
  // keys many times.
  std::vector<CachedKey> key_cache_;
  PyRef done_;
  std::optional<ModuleError> failure_;
  bool not_utf8_ = false;
};

}  // namespace vurda

namespace vurda {

// A new object equal to `object` whose dicts and lists are new ones all the
// way down (the immutable objects inside are shared), so that changing one
// never changes the other.
[[nodiscard]] Expected<PyRef> copy_containers(PyObject* object);

}  // namespace vurda
