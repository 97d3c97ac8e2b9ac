// Python objects built straight from what the JSON reader hands over.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  [[nodiscard]] bool failed() const noexcept { return failure_.has_value(); }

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
    std::size_t key_offset;  // the decoded key, in keys_
    std::size_t key_size;
    PyRef key;
    PyRef value;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view left, std::string_view right) const noexcept { return left == right; }
  };

  void put(PyRef object);
  void fail();
  [[nodiscard]] std::string_view key_of(const Member& member) const noexcept;
  [[nodiscard]] PyRef key_object(std::string_view bytes);
  [[nodiscard]] PyRef text_object(const JsonStringText& value);
  [[nodiscard]] PyRef dict_of(std::size_t first);

  std::vector<Open> open_;
  std::vector<PyRef> elements_;  // of the arrays still open
  std::vector<Member> members_;  // of the objects still open
  std::string keys_;
  std::string decoded_;
  std::vector<std::size_t> order_;
  // The str of each short key met so far: events repeat a few keys many times.
  std::unordered_map<std::string, PyRef, KeyHash, KeyEqual> key_cache_;
  PyRef done_;
  std::optional<ModuleError> failure_;
};

}  // namespace vurda

namespace vurda {

// A new object equal to `object` whose dicts and lists are new ones all the
// way down (the immutable objects inside are shared), so that changing one
// never changes the other.
[[nodiscard]] Expected<PyRef> copy_containers(PyObject* object);

}  // namespace vurda
