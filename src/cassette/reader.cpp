/*
 * Reads a cassette file into its interactions, each with its arguments, its pieces of output and
 * its end. read_cassette maps the file and parse_cassette walks its lines: pieces in the writer's
 * own layout are recognised by writer_piece and left undecoded, while other records are parsed as
 * JSON and sorted by take_record. piece_bytes decodes a piece when it is wanted. Undecoded pieces
 * point into the mapped text, so the Cassette that owns the mapping must outlive their use.
 * Failures found in a line name the cassette and the line.
 */
#include "cassette/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
  // The accessor has to match the number's form, so the form is asked first.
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
  // The bound keeps the cast to int in range. Negative numbers and those in floating form give
  // nothing, even when their value is whole.
  if (number.form() == JsonNumberForm::non_negative_integer && number.as_uint64() <= 0x7fffffff) {
    return static_cast<int>(number.as_uint64());
  }
  return std::nullopt;
}

// The bytes of member `name`, or of `name`_base64; nothing when it has neither.
Expected<std::optional<std::string>> bytes_member(const JsonValue& record, const std::string& name) {
  // The plain member wins when a record has both, and the _base64 one is then not looked at.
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
    // Covers a member that is not a string as well as one that does not decode, since `bytes` is
    // empty in both cases.
    if (!bytes) {
      return Failure{ErrorClass::runtime_error, "\"" + name + "_base64\" is not base64"};
    }
    return bytes;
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
    // An argument that is not UTF-8 is stored as an object, {"arg_base64": ...}; a missing member
    // and a bad one end in the same message.
    Expected<std::optional<std::string>> bytes = bytes_member(item, "arg");
    if (!bytes || !*bytes) {
      return Failure{ErrorClass::runtime_error, "an argument is neither a string nor {\"arg_base64\": ...}"};
    }
    arguments.push_back(std::move(**bytes));
  }
  return arguments;
}

// A piece in the writer's layout, {"t":SECONDS,"out":"..."} (or "err", or
// either with _base64): its channel and time, its bytes left in the line.
std::optional<CassettePiece> writer_piece(std::string_view record) {
  constexpr std::string_view start = "{\"t\":";
  // A cheap test of both ends of the line. Whatever does not fit this layout gives nothing and is
  // left to the full JSON parse, so a miss costs time and loses no record.
  if (record.substr(0, start.size()) != start || record.size() < 8 || record.substr(record.size() - 2) != "\"}") {
    return std::nullopt;
  }
  const std::size_t comma = record.find(',', start.size());
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  // strtod needs a terminated string, and the view runs on into the rest of the line, so the
  // number is copied out.
  const std::string number(record.substr(start.size(), comma - start.size()));
  char* end = nullptr;
  const double seconds = std::strtod(number.c_str(), &end);
  // The whole text up to the comma must be the number; "1x" stops strtod early and sends the line
  // to the JSON parser.
  if (number.empty() || end != number.c_str() + number.size()) {
    return std::nullopt;
  }
  const std::string_view rest = record.substr(comma);
  for (const auto& [prefix, channel] :
       {std::pair{std::string_view(",\"out\":\""), CassettePiece::Channel::standard_output},
        std::pair{std::string_view(",\"out_base64\":\""), CassettePiece::Channel::standard_output},
        std::pair{std::string_view(",\"err\":\""), CassettePiece::Channel::standard_error},
        std::pair{std::string_view(",\"err_base64\":\""), CassettePiece::Channel::standard_error}}) {
    if (rest.substr(0, prefix.size()) == prefix) {
      CassettePiece piece;
      piece.channel = channel;
      piece.seconds = seconds;
      // The whole line is kept as a view, and a non-empty record is how piece_bytes knows the
      // piece is still undecoded. What follows the prefix is not checked here.
      piece.record = record;
      return piece;
    }
  }
  return std::nullopt;
}

// Reads one record into `interactions`.
Expected<void> take_record(const JsonValue& record, std::vector<Interaction>& interactions, std::size_t line) {
  if (record.kind() != JsonKind::object) {
    return Failure{ErrorClass::runtime_error, "a record is a JSON object"};
  }
  if (const JsonValue* version = json_member(record, "vurda_cassette")) {
    // integer_of gives an empty optional for anything but a non-negative integer, and that
    // compares unequal to the version, so "1" as a string is refused too. A repeated version
    // record that matches is accepted and ignored.
    if (integer_of(version) != cassette_version) {
      return Failure{ErrorClass::runtime_error,
                     "a cassette of another version than " + std::to_string(cassette_version)};
    }
    return {};
  }
  if (const JsonValue* arguments = json_member(record, "args")) {
    Expected<std::vector<std::string>> texts = arguments_of(*arguments);
    if (!texts) {
      return std::move(texts).error();
    }
    // A new interaction may begin while the one before has no end, which then stays without one.
    // The number is taken after the insertion, so the first interaction is 1.
    Interaction& begun = interactions.emplace_back();
    begun.number = interactions.size();
    begun.line = line;
    begun.arguments = std::move(*texts);
    return {};
  }
  // Output and end records belong to the last interaction, which must exist and still be open; an
  // end closes it to more pieces.
  if (interactions.empty() || interactions.back().end) {
    return Failure{ErrorClass::runtime_error, "a record outside an interaction (no \"args\" record before it)"};
  }
  Interaction& current = interactions.back();
  // A missing or non-numeric time counts as zero rather than as an error.
  const double seconds = number_of(json_member(record, "t")).value_or(0.0);
  for (const auto& [name, channel] : {std::pair{"out", CassettePiece::Channel::standard_output},
                                      std::pair{"err", CassettePiece::Channel::standard_error}}) {
    Expected<std::optional<std::string>> bytes = bytes_member(record, name);
    if (!bytes) {
      return std::move(bytes).error();
    }
    if (std::optional<std::string>& found = *bytes; found) {
      // These bytes are already decoded, so the record view is left empty and piece_bytes returns
      // them as they are.
      current.pieces.push_back(CassettePiece{channel, seconds, line, std::move(*found), {}});
      return {};
    }
  }
  CassetteEnd end;
  end.seconds = seconds;
  if (const JsonValue* code = json_member(record, "exit")) {
    const std::optional<int> exit_code = integer_of(code);
    // An exit of 256 or -1 is refused, the latter because integer_of gives nothing for negative
    // numbers.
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
    // A missing member, or one that is not a boolean, means false.
    end.stopped = stopped != nullptr && stopped->kind() == JsonKind::boolean && stopped->as_bool();
  } else {
    return Failure{ErrorClass::runtime_error,
                   "a record that is none of \"args\", \"out\", \"err\", \"exit\", \"signal\""};
  }
  current.end = end;
  return {};
}

}  // namespace

Expected<std::string> piece_bytes(const CassettePiece& piece, const std::string& name) {
  // An empty record marks a piece that take_record decoded while parsing.
  if (piece.record.empty()) {
    return piece.bytes;
  }
  // parse_cassette passes over these checks for a piece in the writer's layout, so damage inside
  // one shows up here, when the piece is asked for.
  if (!is_valid_utf8(piece.record)) {
    return bad_line(name, piece.line, "not UTF-8");
  }
  JsonParseResult parsed = parse_json(piece.record);
  if (!parsed) {
    return bad_line(name, piece.line, parsed.error().text());
  }
  Expected<std::optional<std::string>> bytes =
      bytes_member(parsed.value(), piece.channel == CassettePiece::Channel::standard_output ? "out" : "err");
  if (!bytes) {
    return bad_line(name, piece.line, bytes.error().message);
  }
  std::optional<std::string>& found = *bytes;
  if (!found) {
    return bad_line(name, piece.line, "a piece without its bytes");
  }
  return std::move(*found);
}

// Pieces in the result may hold views into `text`, so the text must stay in place as long as they
// are used. A text without a complete line gives no interactions and no error.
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
    // Before the version line has been seen, a piece goes through the full parse instead, so that
    // it fails below as not being a cassette.
    if (std::optional<CassettePiece> piece = writer_piece(record); piece && versioned) {
      if (interactions.empty() || interactions.back().end) {
        return bad_line(name, line, "a record outside an interaction (no \"args\" record before it)");
      }
      // writer_piece sees a single line and cannot know its number.
      piece->line = line;
      interactions.back().pieces.push_back(std::move(*piece));
      continue;
    }
    if (!is_valid_utf8(record)) {
      return bad_line(name, line, "not UTF-8");
    }
    JsonParseResult parsed = parse_json(record);
    if (!parsed) {
      return bad_line(name, line, parsed.error().text());
    }
    // Checked on the first line that is not blank. take_record then compares the version itself.
    if (!versioned) {
      if (json_member(parsed.value(), "vurda_cassette") == nullptr) {
        return bad_line(
            name, line,
            "not a cassette: the first line is {\"vurda_cassette\":" + std::to_string(cassette_version) + "}");
      }
      versioned = true;
    }
    if (Expected<void> taken = take_record(parsed.value(), interactions, line); !taken) {
      return bad_line(name, line, taken.error().message);
    }
  }
  return interactions;
}

// The source gives up its mapping, so one object unmaps it. The pieces' views stay valid, as the
// mapped memory does not move.
Cassette::Cassette(Cassette&& other) noexcept
    : interactions(std::move(other.interactions)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

Cassette& Cassette::operator=(Cassette&& other) noexcept {
  // Without this test a self-assignment would unmap the memory its own pieces point into.
  if (this != &other) {
    if (mapped_ != nullptr) {
      ::munmap(mapped_, size_);
    }
    interactions = std::move(other.interactions);
    mapped_ = std::exchange(other.mapped_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// Views held by undecoded pieces end with the mapping; bytes already returned by piece_bytes are
// copies and live on.
Cassette::~Cassette() {
  if (mapped_ != nullptr) {
    ::munmap(mapped_, size_);
  }
}

Expected<Cassette> read_cassette(const std::string& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Reads errno when called, so it must follow the failed call with nothing between that could
  // change it.
  const auto failure = [&](const char* what) {
    return Failure{ErrorClass::runtime_error, std::string(what) + path + ": " + std::strerror(errno)};
  };
  if (!file.is_open()) {
    return failure("cannot open the cassette ");
  }
  struct stat status{};
  if (::fstat(file.get(), &status) != 0) {
    return failure("cannot read the cassette ");
  }
  Cassette cassette;
  // Mapped, not copied: a replay reads each piece once, as it plays it.
  std::string_view text;
  // mmap refuses a length of zero, so an empty file skips it and gives a cassette without
  // interactions.
  if (status.st_size > 0) {
    cassette.size_ = static_cast<std::size_t>(status.st_size);
    void* mapped = ::mmap(nullptr, cassette.size_, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (mapped == MAP_FAILED) {
      // mapped_ is not set on this path, so the size is put back to match it.
      cassette.size_ = 0;
      return failure("cannot read the cassette ");
    }
    // Set before parsing, so that a bad line unmaps the file through the destructor on the early
    // return. The mapping also outlasts the descriptor, which closes when this function returns.
    cassette.mapped_ = mapped;
    text = std::string_view(static_cast<const char*>(mapped), cassette.size_);
  }
  Expected<std::vector<Interaction>> interactions = parse_cassette(text, path);
  if (!interactions) {
    return std::move(interactions).error();
  }
  cassette.interactions = std::move(*interactions);
  return cassette;
}

}  // namespace vurda
