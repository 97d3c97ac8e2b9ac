// The cassette's writer and reader: every byte comes back, whatever the pieces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cassette/format.h"
#include "cassette/reader.h"
#include "cassette/redaction.h"
#include "cassette/replay.h"
#include "cassette/writer.h"

namespace vurda {
namespace {

// Gives each test a temporary file of its own, removed afterwards. Tests write through writer(),
// then look at the file either as raw bytes with text() or parsed with read().
class CassetteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/vurda-cassette-test-XXXXXX";
    const int file = ::mkstemp(name);
    // A fatal failure in SetUp makes the test body be skipped, so no test runs without its file.
    ASSERT_GE(file, 0);
    ::close(file);
    path_ = name;
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  // The file already exists, empty, at the first call. A second call on the same path adds to what
  // is there: one test below opens it twice and reads back two interactions.
  std::shared_ptr<CassetteWriter> writer(Redaction redaction = {}) {
    Expected<std::shared_ptr<CassetteWriter>> opened = CassetteWriter::open(path_, std::move(redaction));
    EXPECT_TRUE(opened);
    return *opened;
  }

  std::string text() const {
    std::string all;
    const int file = ::open(path_.c_str(), O_RDONLY);
    char chunk[4096];
    for (ssize_t count = 0; (count = ::read(file, chunk, sizeof chunk)) > 0;) {
      all.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(file);
    return all;
  }

  // The reference points into `read_`, so the next call replaces what it refers to. A failed read
  // yields an empty cassette, and the callers' size checks then stop the test before anything is
  // indexed.
  const std::vector<Interaction>& read() {
    Expected<Cassette> found = read_cassette(path_);
    EXPECT_TRUE(found) << (found ? "" : found.error().message);
    read_ = found ? std::move(*found) : Cassette{};
    return read_.interactions;
  }

  // Joins the pieces of one channel in file order. Where one piece ends and the next begins is
  // lost, so tests compare bytes without depending on how the writer cut them.
  static std::string joined(const Interaction& interaction, CassettePiece::Channel channel) {
    std::string bytes;
    for (const CassettePiece& piece : interaction.pieces) {
      if (piece.channel == channel) {
        Expected<std::string> piece_text = piece_bytes(piece, "c");
        EXPECT_TRUE(piece_text);
        bytes += piece_text ? *piece_text : "";
      }
    }
    return bytes;
  }

  std::string path_;
  Cassette read_;
};

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int byte = 0; byte < 256; ++byte) {
    bytes += static_cast<char>(byte);
  }
  // Sizes 0 to 7 meet each remainder of a division by three, and so each padding. Size 7 takes
  // bytes 243 to 249, which are all above the ASCII range.
  for (std::size_t size = 0; size <= 7; ++size) {
    const std::string part = bytes.substr(250 - size, size);
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
  }
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  // In turn: a length that is no multiple of four, padding before a digit, a character outside the
  // alphabet, and padding at the start.
  for (const char* bad : {"YWI", "YW=I", "Y!I=", "=AAA"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Seconds, AreWrittenWithAPointWhateverTheLocale) {
  // A locale whose decimal point is a comma, where the machine has one.
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
    // setlocale returns null for a locale that is not installed; if none of them is, the test
    // still runs in the locale already set.
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      break;
    }
  }
  // Six decimals, rounded: 12.3456789 ends in 679. A negative time is written as zero.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0.000000"}, {0.000125, "0.000125"}, {1.5, "1.500000"}, {12.3456789, "12.345679"}, {-1.0, "0.000000"}};
  for (const auto& [seconds, written] : cases) {
    std::string out;
    append_seconds(out, seconds);
    EXPECT_EQ(out, written) << seconds;
  }
  (void)std::setlocale(LC_NUMERIC, "C");
}

TEST_F(CassetteFile, EveryByteOfEveryPieceComesBack) {
  {
    // The block lets go of the writer before the file is read.
    const auto cassette = writer();
    cassette->begin(std::vector<std::string>{"--json-events", "caf\xc3\xa9 \"q\"\n", "\xff"});
    cassette->output("{\"type\":\"a\"}\ncaf\xc3");  // a character cut by the read
    cassette->output("\xa9\nnot json\n");
    // The count of 7 is needed: without it the string would end at the zero byte, after two bytes.
    cassette->output(std::string("\xff\xfe\x00 raw", 7));
    cassette->errors("warn\n");
    cassette->output("last line, no newline");
    // A negative returncode is recorded as a signal, so -9 comes back as signal 9.
    cassette->end(-9, false);
    // Neither this output nor the second end may change the interaction, which is already closed;
    // the checks below find no trace of either.
    cassette->output("after the end");
    cassette->end(0, false);
  }
  const std::vector<Interaction>& found = read();
  ASSERT_EQ(found.size(), 1U);
  const Interaction& interaction = found[0];
  EXPECT_EQ(interaction.arguments, (std::vector<std::string>{"--json-events", "caf\xc3\xa9 \"q\"\n", "\xff"}));
  EXPECT_EQ(joined(interaction, CassettePiece::Channel::standard_output),
            std::string("{\"type\":\"a\"}\ncaf\xc3\xa9\nnot json\n\xff\xfe") + '\0' + " rawlast line, no newline");
  EXPECT_EQ(joined(interaction, CassettePiece::Channel::standard_error), "warn\n");
  ASSERT_TRUE(interaction.complete());
  EXPECT_EQ(interaction.end.value_or(CassetteEnd{}).signal, 9);
  EXPECT_FALSE(interaction.end.value_or(CassetteEnd{}).stopped);
  // Text where the bytes allow it: the cut character went whole to the next piece.
  EXPECT_NE(text().find("\"out\":\"{\\\"type\\\":\\\"a\\\"}\\ncaf\"}"), std::string::npos) << text();
  EXPECT_NE(text().find("\"out\":\"\xc3\xa9\\nnot json\\n\"}"), std::string::npos) << text();
  // The bytes ff fe cannot stand in UTF-8 text, so their piece is written in base64.
  EXPECT_NE(text().find("\"out_base64\":\""), std::string::npos);
}

TEST_F(CassetteFile, ATornLastRecordLeavesItsInteractionIncomplete) {
  {
    const auto cassette = writer();
    cassette->begin(std::vector<std::string>{"one"});
    cassette->output("a\n");
    cassette->end(3, false);
    cassette->begin(std::vector<std::string>{"two"});
    cassette->output("b\n");
  }
  const int file = ::open(path_.c_str(), O_WRONLY | O_APPEND);
  // Sixteen bytes of an exit record with neither value nor newline, as a write cut short would
  // leave them.
  ASSERT_EQ(::write(file, "{\"t\":0.1,\"exit\":", 16), 16);
  ::close(file);
  const std::vector<Interaction>& found = read();
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].end.value_or(CassetteEnd{}).exit_code, 3);
  EXPECT_FALSE(found[1].complete());
  EXPECT_EQ(joined(found[1], CassettePiece::Channel::standard_output), "b\n");
  // The arguments are equal, but an interaction without its end is not offered for replay; it is
  // only named as the closest one.
  const ReplayMatch match = match_interaction(found, {"two"}, {}, "c.jsonl");
  EXPECT_EQ(match.found, nullptr);
  EXPECT_NE(match.miss.find("closest: interaction 2 (line 5) [\"two\"], incomplete"), std::string::npos) << match.miss;
}

TEST_F(CassetteFile, RedactionSeesWholeLinesAndArguments) {
  Expected<Redaction> redaction = Redaction::compile({"sk-[a-z0-9]+"});
  ASSERT_TRUE(redaction);
  {
    const auto cassette = writer(std::move(*redaction));
    cassette->begin(std::vector<std::string>{"use sk-abc"});
    cassette->output("token sk-a");  // the secret cut in two by the pipe
    // This completes the line as `token sk-abc9 ok`, which the pattern matches whole. The trailing
    // `sk-` waits for its own line: the standard error written next does not join it, and `last`
    // makes it `sk-last`, redacted at the end although no newline came.
    cassette->output("bc9 ok\nsk-");
    cassette->errors("sk-zz\n");
    cassette->output("last");
    cassette->end(0, false);
  }
  EXPECT_EQ(text().find("sk-a"), std::string::npos);
  const std::vector<Interaction>& found = read();
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].arguments, std::vector<std::string>{"use [REDACTED]"});
  EXPECT_EQ(joined(found[0], CassettePiece::Channel::standard_output), "token [REDACTED] ok\n[REDACTED]");
  EXPECT_EQ(joined(found[0], CassettePiece::Channel::standard_error), "[REDACTED]\n");
  EXPECT_FALSE(Redaction::compile({"("}));
}

// The caller's redaction: each line through a function of its own, nothing on disk before it.
std::optional<std::string> hide(std::string_view line) {
  std::string kept(line);
  // Each search starts again from the front. The loop ends because every pass removes one match
  // and `<k>` cannot be part of a new one.
  for (std::size_t at = kept.find("sk-1"); at != std::string::npos; at = kept.find("sk-1")) {
    kept.replace(at, 4, "<k>");
  }
  return kept;
}

TEST_F(CassetteFile, RedactedByTheCallerNothingIsWrittenBeforeItsDrain) {
  const auto cassette = writer();
  // Called before begin, so that the arguments pass through the caller's function too.
  cassette->redact_on_caller();
  cassette->begin(std::vector<std::string>{"--json-events", "use sk-1"});
  cassette->output("one sk");
  cassette->output("-1\ntwo\nlast sk-1");
  cassette->errors("warn sk-1\n");
  cassette->end(0, false);
  // Even after the end, only the header is on disk; the arguments, the output and the end all wait
  // for the drain.
  EXPECT_EQ(text(), cassette_header());
  cassette->drain(hide);
  const std::vector<Interaction>& found = read();
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].arguments, (std::vector<std::string>{"--json-events", "use <k>"}));
  EXPECT_EQ(joined(found[0], CassettePiece::Channel::standard_output), "one <k>\ntwo\nlast <k>");
  EXPECT_EQ(joined(found[0], CassettePiece::Channel::standard_error), "warn <k>\n");
  EXPECT_TRUE(found[0].complete());
  EXPECT_EQ(text().find("sk-1"), std::string::npos);
}

TEST_F(CassetteFile, RedactedByTheCallerAFailureOrTooMuchWaitingEndsTheRecording) {
  const auto failing = writer();
  failing->redact_on_caller();
  failing->begin(std::vector<std::string>{"a"});
  failing->output("kept\nsecret sk-1\nafter\n");
  failing->end(0, false);
  // An empty optional is how the function reports failure, here at the second of three lines.
  failing->drain([](std::string_view line) -> std::optional<std::string> {
    return line.find("sk-1") == std::string_view::npos ? std::optional<std::string>(line) : std::nullopt;
  });
  EXPECT_NE(failing->error_number(), 0);
  {
    const auto waiting = writer();
    waiting->redact_on_caller();
    waiting->begin(std::vector<std::string>{"b"});
    // This drain puts the arguments on disk, which is why the second interaction is found below
    // although its output is lost.
    waiting->drain(hide);
    // 5 << 20 is 5,242,880 bytes, handed over with no drain in between.
    waiting->output(std::string(std::size_t{5} << 20, 'x'));  // more than may wait undrained
    waiting->end(0, false);
    waiting->drain(hide);
    EXPECT_EQ(waiting->error_number(), ENOBUFS);
  }
  const std::vector<Interaction>& found = read();
  ASSERT_EQ(found.size(), 2U);
  EXPECT_FALSE(found[0].complete());
  // Not even `kept`, the line before the failing one, reaches the file.
  EXPECT_EQ(joined(found[0], CassettePiece::Channel::standard_output), "");
  EXPECT_FALSE(found[1].complete());
  EXPECT_EQ(joined(found[1], CassettePiece::Channel::standard_output), "");
  EXPECT_EQ(text().find("sk-1"), std::string::npos);
}

TEST_F(CassetteFile, WrittenInTheBackgroundEveryPieceKeepsItsPlace) {
  std::string output;
  std::string errors;
  {
    const auto cassette = writer();
    cassette->begin(std::vector<std::string>{"--json-events"});
    cassette->write_in_background();
    // The reading thread and the caller's, as a stream has them.
    std::thread reader([&] {
      for (int at = 0; at < 3000; ++at) {
        // Up to 96 x's without a newline follow each line, so most pieces end in the middle of a
        // line that the next one continues.
        const std::string piece =
            "{\"n\":" + std::to_string(at) + "}\n" + std::string(static_cast<std::size_t>(at % 97), 'x');
        output += piece;
        cassette->output(piece);
      }
    });
    for (int at = 0; at < 500; ++at) {
      const std::string piece = "warning " + std::to_string(at) + "\n";
      errors += piece;
      cassette->errors(piece);
    }
    // The join must come before end, since output after the end is dropped. It also makes `output`
    // readable from this thread.
    reader.join();
    cassette->end(0, false);
  }
  const std::vector<Interaction>& found = read();
  ASSERT_EQ(found.size(), 1U);
  // Order is checked within each channel only; how the two threads interleave differs from run to
  // run.
  EXPECT_EQ(joined(found[0], CassettePiece::Channel::standard_output), output);
  EXPECT_EQ(joined(found[0], CassettePiece::Channel::standard_error), errors);
  EXPECT_TRUE(found[0].complete());
}

TEST(CassetteReader, NamesTheLineOfARecordItCannotRead) {
  const std::string header = cassette_header();
  for (const auto& [text, why] : std::vector<std::pair<std::string, std::string>>{
           {"{\"args\":[]}\n", "c line 1: not a cassette"},
           {header + "{\"t\":1,\"out\":\"x\"}\n", "c line 2: a record outside an interaction"},
           {header + "{\"args\":[]}\n{\"out_base64\":\"!!\",\"t\":1}\n", "c line 3: \"out_base64\" is not base64"},
           {header + "{\"args\":[]}\nnot json\n", "c line 3: expected ident at line 1 column 2"},
           {"{\"vurda_cassette\":2}\n", "c line 1: a cassette of another version than 1"},
       }) {
    Expected<std::vector<Interaction>> found = parse_cassette(text, "c");
    ASSERT_FALSE(found) << text;
    // rfind from position 0 finds `why` only at the very start, so the message must begin with it
    // and may go on.
    EXPECT_EQ(found.error().message.rfind(why, 0), 0U) << found.error().message;
  }
  // A piece in the writer's own layout is read when it is played.
  const std::string lazy = header + "{\"args\":[]}\n{\"t\":1,\"out_base64\":\"!!\"}\n";
  Expected<std::vector<Interaction>> found = parse_cassette(lazy, "c");
  ASSERT_TRUE(found);
  Expected<std::string> bytes = piece_bytes(found->at(0).pieces.at(0), "c");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, "c line 3: \"out_base64\" is not base64");
}

}  // namespace
}  // namespace vurda
