// JSON texts read into a compact record of what to build, without the
// interpreter, so that reading them and building their Python objects can run
// on different threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/handler.h"
#include "lib/mapped_room.h"

namespace vurda {

// One word per step, its low byte the step and the rest its count or slot;
// a number's bits take the next word. Strings take their bytes in order
// from `bytes`, already decoded.
enum class TapeStep : std::uint8_t {
  null,
  true_value,
  false_value,
  small_integer,  // {value} an integer that fits the word's 56 bits beside the step, sign-extended
  non_negative_integer,
  negative_integer,
  floating,
  ascii,          // {count} bytes, all below 0x80
  latin1,         // {count} characters of Latin-1, a byte each
  utf8,           // {count} bytes of UTF-8, checked
  cached_key,     // {slot} a key met before, kept in that slot
  new_key,        // {slot | count << 16} a key to make of its bytes and keep in that slot
  plain_key,      // {count} bytes of a key not kept (too long to be worth it), checked UTF-8
  array,          // {count} the last count values
  object,         // {count} the last count keys and values, keys in order already
  sorted_object,  // {count} as object, followed by count words: the members in the order to set them
  text_end,       // one text's value is complete
};

inline constexpr unsigned tape_step_bits = 8;
// The integers a small_integer step holds: one word, not two, for the
// integers that agents mostly write.
inline constexpr std::int64_t tape_small_integer_limit = std::int64_t{1} << (63 - tape_step_bits);
inline constexpr unsigned tape_key_slot_bits = 16;
// Keys up to this size are kept in this many slots: enough for the members
// that events repeat, bounded against an agent that writes endless keys.
inline constexpr std::size_t tape_cached_key_size = 32;
inline constexpr std::size_t tape_key_slots = 512;

// What to build for a run of texts, the texts one after another.
struct JsonTape {
  std::vector<std::uint64_t, MappedRoom<std::uint64_t>> words;
  std::string bytes;
  std::size_t texts = 0;  // texts complete on the tape

  void clear() noexcept {
    words.clear();
    bytes.clear();
    texts = 0;
  }
};

// Where building stands on a tape.
struct TapePlace {
  std::size_t word = 0;
  std::size_t byte = 0;
  std::size_t texts = 0;  // texts built
};

// Records each text that read_json reads from begin_text() to end_text():
// dicts' keys put in byte order with the order to set them (of repeated
// keys the last one set, at the place of their key), strings decoded and
// narrowed to Latin-1 where they can be, every string checked as UTF-8.
// Keys that recur are named by their slot, so the builder makes their str
// once. Touches no Python object.
class TapeWriter final : public JsonHandler {
 public:
  // Starts recording a text at the end of `tape`.
  void begin_text(JsonTape& tape);
  // Keeps the text recorded since begin_text() when `read` (the reader found
  // it one value) and it was UTF-8 throughout; else takes it off the tape.
  // Whether it was kept.
  bool end_text(bool read);
  // Whether a string of this text was not UTF-8; a text read without that
  // is UTF-8 throughout, since outside its strings the reader takes ASCII only.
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
  // The tape's bytes: string values that lie in Latin-1 are decoded onto it
  // as they are read.
  [[nodiscard]] std::string* string_room() noexcept override;

 private:
  struct Open {
    bool object;
    std::size_t count;         // values, or members, so far
    std::size_t first_member;  // of an object, on members_
    std::uint64_t key_epoch;   // of an object, when it began
  };
  struct Member {
    std::uint64_t prefix;  // the first eight bytes, big-endian, zero-padded: orders most keys at once
    std::uint32_t slot;    // where the key is kept, or no_slot
    // The key's bytes: where they stand in the text, or, when the key holds
    // escapes, decoded into decoded_keys_ (an offset, since it may move).
    const char* text;
    std::size_t decoded_offset;
    std::size_t size;
  };
  struct KeySlot {
    std::uint64_t prefix = 0;
    std::size_t size = 0;  // 0: empty
    std::array<char, tape_cached_key_size> bytes{};
  };
  struct Replaced {
    std::size_t slot;
    KeySlot before;
  };
  // The order found for an object whose keys were these slots, in this
  // order, while no slot changed its key: objects of one shape recur.
  static constexpr std::size_t shape_members = 16;
  struct Shape {
    std::uint64_t key_epoch = 0;  // 0: empty
    std::uint32_t count = 0;
    bool in_order = false;
    std::array<std::uint16_t, shape_members> slots{};
    std::array<std::uint8_t, shape_members> order{};  // when not in order
  };
  static constexpr std::size_t shapes = 64;
  static constexpr std::uint32_t no_slot = 0xFFFFFFFFU;

  void step(TapeStep step, std::uint64_t payload = 0);
  void counted();
  // The key's slot, or no_slot.
  std::uint32_t put_key_step(std::string_view key, std::uint64_t prefix);
  // The shape of the members from `first` on, when they may have one.
  [[nodiscard]] Shape* shape_of(std::size_t first, std::size_t count, std::uint64_t epoch_at_begin) noexcept;
  bool put_order(std::size_t first, std::size_t count);
  [[nodiscard]] std::string_view key_of(const Member& member) const noexcept;

  JsonTape* tape_ = nullptr;
  std::size_t text_words_ = 0;  // where the text began
  std::size_t text_bytes_ = 0;
  std::vector<Open> open_;
  std::vector<Member> members_;
  std::string decoded_keys_;
  std::vector<std::size_t> order_;
  std::vector<KeySlot> key_slots_;  // as the builder has them once it has built this far
  std::vector<Replaced> replaced_;  // by this text, put back if it is not kept
  std::uint64_t key_epoch_ = 1;     // counts the changes of a kept slot's key
  std::vector<Shape> shapes_;
  bool not_utf8_ = false;
};

}  // namespace vurda
