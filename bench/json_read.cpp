// The JSON reader alone, on one thread, without the interpreter: the lines of
// a file read onto tapes as the stream's reading threads read them, or
// written as run writes its events' text. The best of 15 passes.
//
//   bench/build/fake_agent --json-events "20000 1024 8" > bench/build/events.jsonl
//   c++ -O3 -DNDEBUG -std=c++20 -Isrc -o bench/build/json_read bench/json_read.cpp
//       src/json/{reader,tape,writer,value,decimal_digits,printf_digits}.cpp src/lib/utf8.cpp
//   bench/build/json_read bench/build/events.jsonl
// (the second line goes on the first: one command)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/tape.h"
#include "json/writer.h"

namespace {

constexpr int passes = 15;
constexpr std::size_t texts_per_tape = 64;

template <class Pass>
double best_seconds(Pass pass) {
  double best = 0;
  for (int round = 0; round < passes; ++round) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = round == 0 || seconds < best ? seconds : best;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LINES_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  const std::string all = content.str();
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\n', at), all.size());
    lines.emplace_back(all.data() + at, end - at);
    at = end + 1;
  }

  std::size_t kept = 0;
  const double tapes = best_seconds([&] {
    vurda::JsonTape tape;
    vurda::TapeWriter writer;
    for (const std::string_view line : lines) {
      writer.begin_text(tape);
      kept += writer.end_text(!vurda::read_json(line, writer).has_value()) ? 1 : 0;
      if (tape.texts == texts_per_tape) {
        tape.clear();
      }
    }
  });
  std::size_t written = 0;
  const double text = best_seconds([&] {
    std::string out;
    vurda::JsonTextWriter writer(out);
    for (const std::string_view line : lines) {
      const std::size_t before = out.size();
      writer.begin_text();
      if (vurda::read_json(line, writer)) {
        out.resize(before);
      } else {
        out.push_back(',');
      }
    }
    written = out.size();
  });
  const double mib = static_cast<double>(all.size()) / (1 << 20);
  std::printf("%zu lines, %.1f MiB (%zu texts on tapes, %zu bytes written per pass)\n", lines.size(), mib,
              kept / passes, written);
  std::printf("onto tapes:   %.2f ms, %.0f MiB/s\n", tapes * 1e3, mib / tapes);
  std::printf("written text: %.2f ms, %.0f MiB/s\n", text * 1e3, mib / text);
  return 0;
}
