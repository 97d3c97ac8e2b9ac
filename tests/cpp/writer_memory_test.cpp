// The writer's own memory, measured by counting what operator new hands out:
// what it keeps for one text must not grow with the number of objects in it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace {

std::size_t live_bytes = 0;
std::size_t peak_bytes = 0;

// Each block carries its size in front of it, so that a plain delete knows it.
constexpr std::size_t header = alignof(std::max_align_t);

void* counted_new(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + header));
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  *reinterpret_cast<std::size_t*>(block) = size;
  live_bytes += size;
  peak_bytes = std::max(peak_bytes, live_bytes);
  return block + header;
}

void counted_delete(void* pointer) noexcept {
  if (pointer == nullptr) {
    return;
  }
  auto* block = static_cast<unsigned char*>(pointer) - header;
  live_bytes -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* pointer) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer) noexcept { counted_delete(pointer); }
void operator delete(void* pointer, std::size_t /*size*/) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer, std::size_t /*size*/) noexcept { counted_delete(pointer); }

namespace vurda {
namespace {

// An array of many objects, each with a long key that must move behind a
// short one: the long keys of objects already closed must not stay held.
TEST(WriterMemory, KeysOfClosedObjectsAreNotKept) {
  const std::string object = "{\"" + std::string(1000, 'b') + "\":1,\"a\":2}";
  std::string text = "[";
  for (int count = 0; count < 1000; ++count) {
    text.append(count > 0 ? "," : "").append(object);
  }
  text.append("]");
  std::string out;
  out.reserve(2 * text.size());  // so that the text itself never moves
  JsonTextWriter writer(out);
  writer.begin_text();

  const std::size_t before = live_bytes;
  peak_bytes = live_bytes;
  ASSERT_FALSE(read_json(text, writer));
  EXPECT_EQ(out.size(), text.size());
  // Room for one object's keys and the stacks, never for all the keys.
  EXPECT_LT(peak_bytes - before, std::size_t{64} << 10);
}

// An object too large to be copied whole, its members out of key order: they
// are moved in place, so its text is never held a second time.
TEST(WriterMemory, LargeObjectIsReorderedInPlace) {
  const std::string large(std::size_t{4} << 20, 'x');
  const std::string text = "{\"b\":\"" + large + "\",\"a\":1}";
  std::string out;
  out.reserve(2 * text.size());
  JsonTextWriter writer(out);
  writer.begin_text();

  const std::size_t before = live_bytes;
  peak_bytes = live_bytes;
  ASSERT_FALSE(read_json(text, writer));
  const std::size_t taken = peak_bytes - before;
  EXPECT_LT(taken, large.size() / 4);
  EXPECT_EQ(out, "{\"a\":1,\"b\":\"" + large + "\"}");
}

}  // namespace
}  // namespace vurda
