/*
 * Matches a call's arguments to parameter slots and words the TypeError when they don't fit.
 * Positional arguments are placed first, then keywords, and only then are slots still empty
 * checked against the required parameters. The first check that fails decides the error, and slots
 * filled before it stay filled. Slot numbers run through the positional parameters and go on with
 * the keyword-only ones, a layout that find_keyword and bind_arguments must share.
 */
#include "binding/binder.h"

#include <optional>
#include <string>
#include <vector>

#include "binding/display.h"
#include "binding/messages.h"

namespace vurda {
namespace {

std::string display_name(const CallSignature& signature) {
  std::string name;
  if (!signature.owner_name.empty()) {
    name.append(signature.owner_name).append(".");
  }
  name.append(signature.function_name).append("()");
  return name;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string name_list(const std::vector<std::string_view>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        list.append(" and ");
      } else {
        list.append(i + 1 == names.size() ? ", and " : ", ");
      }
    }
    list.append("'").append(names[i]).append("'");
  }
  return list;
}

// The pieces may view temporaries of the caller's expression, such as display_name's result, so
// they must be used before this returns and not kept.
ModuleError binding_error(BindingMessage code, std::initializer_list<std::string_view> pieces) {
  return ModuleError::deferred(ErrorClass::type_error, binding_message(code, pieces));
}

// Zero takes the plural: 0 were, 1 was, 2 were.
std::string_view was_or_were(std::size_t given) { return given == 1 ? "was" : "were"; }

ModuleError too_many_positional(const CallSignature& signature, std::size_t given) {
  const std::string most = std::to_string(signature.positional.size());
  const std::string count = std::to_string(given);
  // With no optional positional parameter a single count is right; with 1 of 3 required, the
  // message gets the range 1 and 3 instead.
  if (signature.required_positional_count == signature.positional.size()) {
    return binding_error(BindingMessage::takes, {display_name(signature), most, count, was_or_were(given)});
  }
  return binding_error(
      BindingMessage::takes_from_to,
      {display_name(signature), std::to_string(signature.required_positional_count), most, count, was_or_were(given)});
}

ModuleError missing(const CallSignature& signature, std::string_view kind, const std::vector<std::string_view>& names) {
  return binding_error(BindingMessage::missing, {display_name(signature), std::to_string(names.size()), kind,
                                                 names.size() == 1 ? "argument" : "arguments", name_list(names)});
}

// Showing the key can itself fail (an internal fault); that error is returned instead.
ModuleError unexpected_keyword(const CallSignature& signature, const PyRef& key) {
  PyExpected<std::string> shown = display_text(key.get());
  if (!shown) {
    return std::move(shown).error();
  }
  return binding_error(BindingMessage::unexpected_keyword, {display_name(signature), *shown});
}

ModuleError multiple_values(const CallSignature& signature, std::string_view parameter) {
  return binding_error(BindingMessage::multiple_values, {display_name(signature), parameter});
}

// Where a keyword goes: a slot index, a positional-only parameter, or nowhere.
struct KeywordTarget {
  std::optional<std::size_t> slot;
  bool positional_only = false;
};

// With two positional parameters, the second keyword-only one gets slot 2 + 1 = 3. A
// positional-only match still carries its slot, so that the caller can name the parameter; an
// unknown name gives no slot.
KeywordTarget find_keyword(const CallSignature& signature, std::string_view name) {
  for (std::size_t i = 0; i < signature.keyword_only.size(); ++i) {
    if (signature.keyword_only[i].name == name) {
      return {signature.positional.size() + i, false};
    }
  }
  for (std::size_t i = 0; i < signature.positional.size(); ++i) {
    if (signature.positional[i] == name) {
      return {i, i < signature.positional_only_count};
    }
  }
  return {};
}

}  // namespace

// The slots must arrive empty, since a filled one counts as an argument already given.
PyExpected<void> bind_arguments(const CallSignature& signature, PyObject* args, PyObject* kwargs,
                                std::span<PyRef> slots) {
  const auto given = static_cast<std::size_t>(PyTuple_Size(args));
  const std::size_t positional = signature.positional.size();
  for (std::size_t i = 0; i < given && i < positional; ++i) {
    slots[i] = PyRef::borrow(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));
  }
  // Checked before the keywords, so a surplus positional argument is reported ahead of an unknown
  // keyword.
  if (given > positional) {
    return too_many_positional(signature, given);
  }

  // Collected rather than reported at once, so that one error names them all; an unknown or
  // doubled keyword met anywhere in the dict still wins.
  std::vector<std::string_view> positional_only_by_keyword;
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value) != 0) {
      // A key that yields no text is handled as an unknown name.
      const std::optional<std::string> name = read_text(key);
      const KeywordTarget target = name ? find_keyword(signature, *name) : KeywordTarget{};
      if (!target.slot) {
        // Showing the key runs its __str__, which may drop it from the dict.
        return unexpected_keyword(signature, PyRef::borrow(key));
      }
      const std::size_t slot = *target.slot;
      if (target.positional_only) {
        positional_only_by_keyword.push_back(signature.positional[slot]);
        continue;
      }
      // For a parameter a in slot 0, the call f(1, a=2) ends here: the slot already holds 1.
      if (slots[slot]) {
        return multiple_values(
            signature, slot < positional ? signature.positional[slot] : signature.keyword_only[slot - positional].name);
      }
      slots[slot] = PyRef::borrow(value);
    }
  }
  if (!positional_only_by_keyword.empty()) {
    return binding_error(BindingMessage::positional_only_by_keyword,
                         {display_name(signature), name_list(positional_only_by_keyword)});
  }

  std::vector<std::string_view> names;
  // Slots below `given` were filled by position. With 1 given, 3 required and slot 1 filled by
  // keyword, only slot 2 is missing.
  for (std::size_t i = given; i < signature.required_positional_count; ++i) {
    if (!slots[i]) {
      names.push_back(signature.positional[i]);
    }
  }
  if (!names.empty()) {
    return missing(signature, "positional", names);
  }
  // `names` is empty again here, as missing positional parameters have already returned. An
  // optional parameter's empty slot is no error and is left for the caller to see.
  for (std::size_t i = 0; i < signature.keyword_only.size(); ++i) {
    if (signature.keyword_only[i].required && !slots[positional + i]) {
      names.push_back(signature.keyword_only[i].name);
    }
  }
  if (!names.empty()) {
    return missing(signature, "keyword", names);
  }
  return {};
}

}  // namespace vurda
