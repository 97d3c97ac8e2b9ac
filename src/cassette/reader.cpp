#include "cassette/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "cassette/format.h"
#include "json/reader.h"
#include "lib/descriptor.h"
#include "lib/utf8.h"

namespace vurda {
namespace {

Failure bad_line(const std::string& name, std::size_t line, const std::string& why) {
  return Failure{ErrorClass::runtime_error, name + " line " + std::to_string(line) + ": " + why};
}

std::optional<double> number_of(const JsonValue* value) {
  if (value == nullptr || value->kind() != JsonKind::number) {
    return std::nullopt;
  }
  const JsonNumber number = value->as_number();
  switch (number.form()) {
    case JsonNumberForm::non_negative_integer:
      return static_cast<double>(number.as_uint64());
    case JsonNumberForm::negative_integer:
      return static_cast<double>(number.as_int64());
    case JsonNumberForm::floating:
      return number.as_double();
  }
  return std::nullopt;
}

std::optional<int> integer_of(const JsonValue* value) {
  if (value == nullptr || value->kind() != JsonKind::number) {
    return std::nullopt;
  }
  const JsonNumber number = value->as_number();
  if (number.form() == JsonNumberForm::non_negative_integer && number.as_uint64() <= 0x7fffffff) {
    return static_cast<int>(number.as_uint64());
  }
  return std::nullopt;
}

// The bytes of member `name`, or of `name`_base64; nothing when it has neither.
Expected<std::optional<std::string>> bytes_member(const JsonValue& record, const std::string& name) {
  if (const JsonValue* text = json_member(record, name)) {
    if (text->kind() != JsonKind::string) {
      return Failure{ErrorClass::runtime_error, "\"" + name + "\" is not a string"};
    }
    return std::optional<std::string>(text->as_string());
  }
  if (const JsonValue* encoded = json_member(record, name + "_base64")) {
    std::optional<std::string> bytes;
    if (encoded->kind() == JsonKind::string) {
      bytes = base64_decode(encoded->as_string());
    }
    if (!bytes) {
      return Failure{ErrorClass::runtime_error, "\"" + name + "_base64\" is not base64"};
    }
    return std::optional<std::string>(std::move(*bytes));
  }
  return std::optional<std::string>();
}

Expected<std::vector<std::string>> arguments_of(const JsonValue& list) {
  std::vector<std::string> arguments;
  if (list.kind() != JsonKind::array) {
    return Failure{ErrorClass::runtime_error, "\"args\" is not a list"};
  }
  for (const JsonValue& item : list.as_array()) {
    if (item.kind() == JsonKind::string) {
      arguments.push_back(item.as_string());
      continue;
    }
    Expected<std::optional<std::string>> bytes = bytes_member(item, "arg");
    if (!bytes || !*bytes) {
      return Failure{ErrorClass::runtime_error, "an argument is neither a string nor {\"arg_base64\": ...}"};
    }
    arguments.push_back(std::move(**bytes));
  }
  return arguments;
}

// Reads one record into `interactions`.
Expected<void> take_record(JsonValue record, std::vector<Interaction>& interactions, std::size_t line) {
  if (record.kind() != JsonKind::object) {
    return Failure{ErrorClass::runtime_error, "a record is a JSON object"};
  }
  if (const JsonValue* version = json_member(record, "vurda_cassette")) {
    if (integer_of(version) != cassette_version) {
      return Failure{ErrorClass::runtime_error, "a cassette of another version than " +
                                                    std::to_string(cassette_version)};
    }
    return {};
  }
  if (const JsonValue* arguments = json_member(record, "args")) {
    Expected<std::vector<std::string>> texts = arguments_of(*arguments);
    if (!texts) {
      return std::move(texts).error();
    }
    Interaction& begun = interactions.emplace_back();
    begun.number = interactions.size();
    begun.line = line;
    begun.arguments = std::move(*texts);
    return {};
  }
  if (interactions.empty() || interactions.back().end) {
    return Failure{ErrorClass::runtime_error, "a record outside an interaction (no \"args\" record before it)"};
  }
  Interaction& current = interactions.back();
  const double seconds = number_of(json_member(record, "t")).value_or(0.0);
  for (const auto& [name, channel] : {std::pair{"out", CassettePiece::Channel::standard_output},
                                      std::pair{"err", CassettePiece::Channel::standard_error}}) {
    Expected<std::optional<std::string>> bytes = bytes_member(record, name);
    if (!bytes) {
      return std::move(bytes).error();
    }
    if (*bytes) {
      current.pieces.push_back(CassettePiece{channel, seconds, std::move(**bytes)});
      return {};
    }
  }
  CassetteEnd end;
  end.seconds = seconds;
  if (const JsonValue* code = json_member(record, "exit")) {
    const std::optional<int> exit_code = integer_of(code);
    if (!exit_code || *exit_code > 255) {
      return Failure{ErrorClass::runtime_error, "\"exit\" is not an exit code from 0 to 255"};
    }
    end.exit_code = *exit_code;
  } else if (const JsonValue* signal = json_member(record, "signal")) {
    const std::optional<int> number = integer_of(signal);
    if (!number || *number == 0) {
      return Failure{ErrorClass::runtime_error, "\"signal\" is not a signal's number"};
    }
    end.signal = *number;
    const JsonValue* stopped = json_member(record, "stopped");
    end.stopped = stopped != nullptr && stopped->kind() == JsonKind::boolean && stopped->as_bool();
  } else {
    return Failure{ErrorClass::runtime_error, "a record that is none of \"args\", \"out\", \"err\", \"exit\", \"signal\""};
  }
  current.end = end;
  return {};
}

}  // namespace

Expected<std::vector<Interaction>> parse_cassette(std::string_view text, const std::string& name) {
  std::vector<Interaction> interactions;
  std::size_t line = 0;
  bool versioned = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      break;  // the host died while writing this record
    }
    const std::string_view record = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++line;
    if (record.find_first_not_of(" \t\r") == std::string_view::npos) {
      continue;
    }
    if (!is_valid_utf8(record)) {
      return bad_line(name, line, "not UTF-8");
    }
    JsonParseResult parsed = parse_json(record);
    if (!parsed) {
      return bad_line(name, line, parsed.error().text());
    }
    if (!versioned) {
      if (json_member(parsed.value(), "vurda_cassette") == nullptr) {
        return bad_line(name, line, "not a cassette: the first line is {\"vurda_cassette\":" +
                                        std::to_string(cassette_version) + "}");
      }
      versioned = true;
    }
    if (Expected<void> taken = take_record(std::move(parsed).value(), interactions, line); !taken) {
      return bad_line(name, line, taken.error().message);
    }
  }
  return interactions;
}

Expected<std::vector<Interaction>> read_cassette(const std::string& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) {
    return Failure{ErrorClass::runtime_error, "cannot open the cassette " + path + ": " + std::strerror(errno)};
  }
  std::string text;
  constexpr std::size_t chunk = std::size_t{1} << 20;
  for (;;) {
    const std::size_t size = text.size();
    text.resize(size + chunk);
    const ssize_t count = ::read(file.get(), text.data() + size, chunk);
    if (count < 0 && errno == EINTR) {
      text.resize(size);
      continue;
    }
    if (count < 0) {
      return Failure{ErrorClass::runtime_error, "cannot read the cassette " + path + ": " + std::strerror(errno)};
    }
    text.resize(size + static_cast<std::size_t>(count));
    if (count == 0) {
      break;
    }
  }
  return parse_cassette(text, path);
}

}  // namespace vurda
