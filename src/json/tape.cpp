#include "json/tape.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "lib/kept_room.h"
#include "lib/utf8.h"

namespace vurda {
namespace {

constexpr std::uint64_t high_bits = 0x8080808080808080U;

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
  return static_cast<std::size_t>(mixed >> 40) % tape_key_slots;
}

// Where the first byte at or above 0x80 stands, or `end`.
const unsigned char* skip_ascii(const unsigned char* cursor, const unsigned char* end) noexcept {
  while (end - cursor >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, cursor, sizeof word);
    const std::uint64_t high = word & high_bits;
    if (high != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return cursor + std::countr_zero(high) / 8;
      }
      break;
    }
    cursor += 8;
  }
  while (cursor != end && *cursor < 0x80) {
    ++cursor;
  }
  return cursor;
}

}  // namespace

void TapeWriter::begin_text(JsonTape& tape) {
  tape_ = &tape;
  text_words_ = tape.words.size();
  text_bytes_ = tape.bytes.size();
  open_.clear();
  members_.clear();
  decoded_keys_.clear();
  replaced_.clear();
  not_utf8_ = false;
  if (key_slots_.empty()) {
    key_slots_.resize(tape_key_slots);
    shapes_.resize(shapes);
  }
}

bool TapeWriter::end_text(bool read) {
  JsonTape& tape = *tape_;
  const bool kept = read && !not_utf8_;
  if (kept) {
    step(TapeStep::text_end);
    ++tape.texts;
  } else {
    tape.words.resize(text_words_);
    tape.bytes.resize(text_bytes_);
    for (auto undo = replaced_.rbegin(); undo != replaced_.rend(); ++undo) {
      key_slots_[undo->slot] = undo->before;
    }
    if (!replaced_.empty()) {
      ++key_epoch_;
    }
  }
  // What a huge text needed is not kept for the texts after it.
  release_if_large(open_);
  release_if_large(members_);
  release_if_large(decoded_keys_);
  release_if_large(order_);
  release_if_large(replaced_);
  return kept;
}

std::string_view TapeWriter::key_of(const Member& member) const noexcept {
  return member.text != nullptr ? std::string_view(member.text, member.size)
                                : std::string_view(decoded_keys_).substr(member.decoded_offset, member.size);
}

void TapeWriter::step(TapeStep step, std::uint64_t payload) {
  tape_->words.push_back(static_cast<std::uint64_t>(step) | (payload << tape_step_bits));
}

// One more value of the innermost array (an object counts its keys).
void TapeWriter::counted() {
  if (!open_.empty() && !open_.back().object) {
    ++open_.back().count;
  }
}

void TapeWriter::null() {
  step(TapeStep::null);
  counted();
}

void TapeWriter::boolean(bool value) {
  step(value ? TapeStep::true_value : TapeStep::false_value);
  counted();
}

void TapeWriter::number(JsonNumber value) {
  switch (value.form()) {
    case JsonNumberForm::non_negative_integer:
      if (value.as_uint64() < static_cast<std::uint64_t>(tape_small_integer_limit)) {
        step(TapeStep::small_integer, value.as_uint64());
        break;
      }
      step(TapeStep::non_negative_integer);
      tape_->words.push_back(value.as_uint64());
      break;
    case JsonNumberForm::negative_integer:
      if (value.as_int64() >= -tape_small_integer_limit) {
        // The payload's bits above the step's; the builder shifts them back, keeping the sign.
        step(TapeStep::small_integer,
             static_cast<std::uint64_t>(value.as_int64()) & (~std::uint64_t{0} >> tape_step_bits));
        break;
      }
      step(TapeStep::negative_integer);
      tape_->words.push_back(static_cast<std::uint64_t>(value.as_int64()));
      break;
    case JsonNumberForm::floating:
      step(TapeStep::floating);
      tape_->words.push_back(std::bit_cast<std::uint64_t>(value.as_double()));
      break;
  }
  counted();
}

std::string* TapeWriter::string_room() noexcept { return &tape_->bytes; }

void TapeWriter::string(const JsonStringText& value) {
  if (not_utf8_) {
    return;
  }
  if (value.in_room != JsonStringText::InRoom::no) {
    // Latin-1 (and so UTF-8 as read): the reader put the characters on the tape.
    step(value.in_room == JsonStringText::InRoom::latin1 ? TapeStep::latin1 : TapeStep::ascii, value.decoded_size);
    counted();
    return;
  }
  std::string& bytes = tape_->bytes;
  const std::size_t start = bytes.size();
  value.decode(bytes);
  not_utf8_ = find_utf8_error(std::string_view(bytes).substr(start)).has_value();
  step(TapeStep::utf8, bytes.size() - start);
  counted();
}

void TapeWriter::begin_array() { open_.push_back(Open{false, 0, 0, 0}); }

void TapeWriter::end_array() {
  const std::size_t count = open_.back().count;
  open_.pop_back();
  step(TapeStep::array, count);
  counted();
}

void TapeWriter::begin_object() { open_.push_back(Open{true, 0, members_.size(), key_epoch_}); }

std::uint32_t TapeWriter::put_key_step(std::string_view key, std::uint64_t prefix) {
  JsonTape& tape = *tape_;
  if (key.empty() || key.size() > tape_cached_key_size) {
    step(TapeStep::plain_key, key.size());
    tape.bytes.append(key);
    return no_slot;
  }
  const std::size_t slot = key_slot(prefix, key);
  KeySlot& kept = key_slots_[slot];
  if (kept.size == key.size() && kept.prefix == prefix &&
      (key.size() <= sizeof prefix || std::memcmp(kept.bytes.data(), key.data(), key.size()) == 0)) {
    step(TapeStep::cached_key, slot);
    return static_cast<std::uint32_t>(slot);
  }
  if (kept.size != 0) {
    ++key_epoch_;  // the shapes that named this slot named another key
  }
  replaced_.push_back(Replaced{slot, kept});
  kept.prefix = prefix;
  kept.size = key.size();
  std::memcpy(kept.bytes.data(), key.data(), key.size());
  step(TapeStep::new_key, slot | (std::uint64_t{key.size()} << tape_key_slot_bits));
  tape.bytes.append(key);
  return static_cast<std::uint32_t>(slot);
}

void TapeWriter::key(const JsonStringText& key) {
  if (not_utf8_) {
    return;
  }
  ++open_.back().count;
  // Filled in place: a member copied in whole from the stack stalls on the
  // parts just stored.
  Member& member = members_.emplace_back();
  member.slot = no_slot;
  member.size = key.text.size();
  if (key.escapes == JsonStringText::Escapes::none) {
    member.text = key.text.data();
  } else {
    member.text = nullptr;
    member.decoded_offset = decoded_keys_.size();
    key.decode(decoded_keys_);
    member.size = decoded_keys_.size() - member.decoded_offset;
  }
  const std::string_view bytes = key_of(member);
  member.prefix = prefix_of(bytes);
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  if (skip_ascii(begin, begin + bytes.size()) != begin + bytes.size() && find_utf8_error(bytes)) {
    not_utf8_ = true;
    return;
  }
  member.slot = put_key_step(bytes, member.prefix);
}

// Where the order of these members is kept or is to be kept: when every key
// has a slot and no slot changed its key since the object began, the slots
// name the keys, so the same slots in the same order give the same order.
TapeWriter::Shape* TapeWriter::shape_of(std::size_t first, std::size_t count, std::uint64_t epoch_at_begin) noexcept {
  if (count < 2 || count > shape_members || key_epoch_ != epoch_at_begin) {
    return nullptr;
  }
  std::uint64_t hash = count;
  for (std::size_t i = first; i < first + count; ++i) {
    if (members_[i].slot == no_slot) {
      return nullptr;
    }
    hash = (hash ^ members_[i].slot) * 0x100000001B3ULL;
  }
  return &shapes_[static_cast<std::size_t>(hash >> 20) % shapes];
}

// The members in byte order of their keys; of equal keys the last one set
// is the last written. Whether they stand in that order already; if not,
// order_ holds it.
bool TapeWriter::put_order(std::size_t first, std::size_t count) {
  order_.resize(count);
  std::iota(order_.begin(), order_.end(), first);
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
  if (std::is_sorted(order_.begin(), order_.end(), less)) {
    step(TapeStep::object, count);
    return true;
  }
  std::sort(order_.begin(), order_.end(), less);
  step(TapeStep::sorted_object, count);
  for (const std::size_t index : order_) {
    tape_->words.push_back(index - first);
  }
  return false;
}

void TapeWriter::end_object() {
  const std::size_t first = open_.back().first_member;
  const std::size_t count = open_.back().count;
  const std::uint64_t epoch_at_begin = open_.back().key_epoch;
  open_.pop_back();
  if (not_utf8_) {
    return;
  }
  Shape* const shape = shape_of(first, count, epoch_at_begin);
  const auto same_slots = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      if (shape->slots[i] != members_[first + i].slot) {
        return false;
      }
    }
    return true;
  };
  if (shape != nullptr && shape->key_epoch == key_epoch_ && shape->count == count && same_slots()) {
    if (shape->in_order) {
      step(TapeStep::object, count);
    } else {
      step(TapeStep::sorted_object, count);
      for (std::size_t i = 0; i < count; ++i) {
        tape_->words.push_back(shape->order[i]);
      }
    }
  } else {
    const bool in_order = put_order(first, count);
    if (shape != nullptr) {
      shape->key_epoch = key_epoch_;
      shape->count = static_cast<std::uint32_t>(count);
      shape->in_order = in_order;
      for (std::size_t i = 0; i < count; ++i) {
        shape->slots[i] = static_cast<std::uint16_t>(members_[first + i].slot);
        shape->order[i] = shape->in_order ? 0 : static_cast<std::uint8_t>(order_[i] - first);
      }
    }
  }
  // The decoded keys of this object were the last ones appended.
  for (std::size_t i = first; i < members_.size(); ++i) {
    if (members_[i].text == nullptr) {
      decoded_keys_.resize(members_[i].decoded_offset);
      break;
    }
  }
  members_.resize(first);
  counted();
}

}  // namespace vurda
