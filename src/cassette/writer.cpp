#include "cassette/writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <utility>

#include "cassette/format.h"
#include "cassette/write_all.h"
#include "lib/utf8.h"

namespace vurda {
namespace {

constexpr std::array<std::string_view, 2> channel_names = {"out", "err"};

// What may wait for the background thread: enough for it never to run dry
// behind a fast reader, little beside the stream's own.
constexpr std::size_t queue_budget = std::size_t{4} << 20;
// Copies whose room is kept for the next ones: as many as a read's worth each fit in the budget.
constexpr std::size_t most_spares = 16;

Failure open_failure(const std::string& path, int error_number) {
  return Failure{ErrorClass::runtime_error, "cannot open the cassette " + path + ": " + std::strerror(error_number)};
}

// How many bytes at the end of `bytes` begin a character that the next
// piece completes, and whether the bytes before them are UTF-8.
std::pair<std::size_t, bool> cut_character(std::string_view bytes) noexcept {
  const std::optional<Utf8Error> error = find_utf8_error(bytes);
  if (!error) {
    return {0, true};
  }
  if (error->invalid_length || bytes.size() - error->index > 3) {
    return {0, false};
  }
  return {bytes.size() - error->index, true};
}

}  // namespace

CassetteWriter::CassetteWriter(Descriptor file, Redaction redaction) noexcept
    : owner_(::getpid()), file_(std::move(file)), redaction_(std::move(redaction)), started_(Clock::now()) {}

CassetteWriter::~CassetteWriter() {
  if (!made_.empty() && !begun_ && ::getpid() == owner_) {
    ::unlink(made_.c_str());  // no interaction began: no cassette of nothing is left
  }
  if (!worker_.joinable()) {
    return;
  }
  if (::getpid() != owner_) {
    worker_.detach();  // a forked child has no such thread
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  worker_.join();
}

void CassetteWriter::write_in_background() noexcept {
  const std::lock_guard lock(mutex_);
  if (worker_.joinable()) {
    return;
  }
  // Every asynchronous signal blocked while the thread starts, so that it
  // takes none: they stay for the interpreter's threads.
  sigset_t blocked;
  sigset_t before;
  sigfillset(&blocked);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
    sigdelset(&blocked, fault);
  }
  pthread_sigmask(SIG_SETMASK, &blocked, &before);
  try {
    worker_ = std::thread([this] { work(); });
  } catch (...) {  // NOLINT(bugprone-empty-catch): no thread: the callers write, as before
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void CassetteWriter::work() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;  // stopping, and all written
    }
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    try {
      encode_piece(next.channel, next.bytes, next.at);
    } catch (...) {  // only making room can fail
      error_number_ = ENOMEM;
    }
    lock.lock();
    writing_ = false;
    queued_bytes_ -= next.bytes.size();
    if (spares_.size() < most_spares) {
      spares_.push_back(std::move(next.bytes));
    }
    written_.notify_all();
  }
}

int open_cassette_file(const std::string& path, Descriptor& file, bool& made) noexcept {
  file = Descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666));
  made = file.is_open();
  if (!made && errno == EEXIST) {
    file = Descriptor(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  }
  return file.is_open() ? 0 : errno;
}

Expected<std::shared_ptr<CassetteWriter>> CassetteWriter::open(const std::string& path, Redaction redaction) {
  Descriptor file;
  bool made = false;
  if (const int error = open_cassette_file(path, file, made); error != 0) {
    return open_failure(path, error);
  }
  return adopt(std::move(file), std::move(redaction), made ? path : std::string());
}

Expected<std::shared_ptr<CassetteWriter>> CassetteWriter::adopt(Descriptor file, Redaction redaction,
                                                                std::string made) {
  struct stat status{};
  if (::fstat(file.get(), &status) != 0) {
    return open_failure("descriptor " + std::to_string(file.get()), errno);
  }
  auto writer = std::make_shared<CassetteWriter>(std::move(file), std::move(redaction));
  writer->made_ = std::move(made);
  if (!S_ISREG(status.st_mode) || status.st_size == 0) {
    writer->line_ = cassette_header();
    writer->write_line();
  }
  if (writer->error_number_ != 0) {
    return open_failure("descriptor " + std::to_string(writer->file_.get()), writer->error_number_);
  }
  return writer;
}

int CassetteWriter::error_number() const noexcept {
  const std::lock_guard lock(mutex_);
  return error_number_;
}

double CassetteWriter::seconds(Clock::time_point now) const noexcept {
  return std::chrono::duration<double>(now - started_).count();
}

void CassetteWriter::write_line() {
  if (error_number_ == 0) {
    if (const int failed = write_all(file_.get(), line_); failed != 0) {
      error_number_ = failed;
    }
  }
  line_.clear();
}

void CassetteWriter::begin(std::span<const std::string> arguments) noexcept {
  const std::lock_guard lock(mutex_);
  try {
    started_ = Clock::now();
    begun_ = true;
    ended_ = false;
    held_ = {};
    if (caller_redacts_) {
      arguments_waiting_.emplace(arguments.begin(), arguments.end());
      return;
    }
    if (redaction_.empty()) {
      write_arguments(arguments);
      return;
    }
    std::vector<std::string> redacted;
    redacted.reserve(arguments.size());
    for (const std::string& argument : arguments) {
      redacted.push_back(redaction_.apply(argument));
    }
    write_arguments(redacted);
  } catch (...) {  // only making room can fail
    error_number_ = ENOMEM;
  }
}

void CassetteWriter::write_arguments(std::span<const std::string> arguments) {
  line_ = "{\"args\":[";
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    if (at > 0) {
      line_ += ',';
    }
    const std::string& argument = arguments[at];
    // An argument is UTF-8 text; any other bytes are kept as the output's are.
    if (is_valid_utf8(argument)) {
      append_json_string(line_, argument);
    } else {
      line_ += "{";
      append_bytes_member(line_, "arg", argument);
      line_ += "}";
    }
  }
  line_ += "]}\n";
  write_line();
}

void CassetteWriter::output(std::string_view bytes) noexcept { piece(standard_output, bytes); }

void CassetteWriter::errors(std::string_view bytes) noexcept { piece(standard_error, bytes); }

void CassetteWriter::piece(Channel channel, std::string_view bytes) {
  std::unique_lock lock(mutex_);
  if (!begun_ || ended_ || error_number_ != 0 || bytes.empty()) {
    return;
  }
  try {
    const Clock::time_point now = Clock::now();
    if (caller_redacts_) {
      if (queued_bytes_ + bytes.size() > queue_budget) {
        error_number_ = ENOBUFS;  // the caller has not drained: memory stays bounded
        queue_.clear();
        return;
      }
      queue_.push_back(Queued{channel, now, std::string(bytes)});
      queued_bytes_ += bytes.size();
      return;
    }
    if (worker_.joinable()) {
      written_.wait(lock, [this] { return queued_bytes_ < queue_budget; });
      std::string copy;
      if (!spares_.empty()) {
        copy = std::move(spares_.back());
        spares_.pop_back();
      }
      copy.assign(bytes);
      queue_.push_back(Queued{channel, now, std::move(copy)});
      queued_bytes_ += bytes.size();
      lock.unlock();
      queued_.notify_one();
      return;
    }
    encode_piece(channel, bytes, now);
  } catch (...) {  // only making room can fail
    error_number_ = ENOMEM;
  }
}

// Holds back what the next piece completes, and writes the rest.
void CassetteWriter::encode_piece(Channel channel, std::string_view bytes, Clock::time_point now) {
  {
    std::string& held = held_[channel];
    if (!redaction_.empty()) {
      // Patterns see whole lines: a piece that ends none is only held, and
      // only the new bytes are looked through, however long the line grows.
      const std::size_t last = bytes.rfind('\n');
      if (last == std::string_view::npos) {
        held.append(bytes);
        return;
      }
      std::string lines = std::exchange(held, std::string(bytes.substr(last + 1)));
      lines.append(bytes.substr(0, last + 1));
      write_piece(channel, lines, now);
      return;
    }
    std::string joined;
    if (!held.empty()) {
      joined = std::exchange(held, std::string());
      joined.append(bytes);
      bytes = joined;
    }
    const auto [keep, text] = cut_character(bytes);
    held.assign(bytes.substr(bytes.size() - keep));
    bytes.remove_suffix(keep);
    write_piece(channel, bytes, now, text);
  }
}

void CassetteWriter::write_piece(Channel channel, std::string_view bytes, Clock::time_point now,
                                 std::optional<bool> text) {
  if (bytes.empty()) {
    return;
  }
  line_ = "{\"t\":";
  append_seconds(line_, seconds(now));
  line_ += ',';
  if (redaction_.empty()) {
    append_bytes_member(line_, channel_names[channel], bytes, text);
  } else {
    // One line at a time, as the patterns are promised.
    std::string redacted;
    for (std::size_t from = 0; from < bytes.size();) {
      const std::size_t end = std::min(bytes.find('\n', from), bytes.size());
      redacted += redaction_.apply(bytes.substr(from, end - from));
      if (end < bytes.size()) {
        redacted += '\n';
      }
      from = end + 1;
    }
    append_bytes_member(line_, channel_names[channel], redacted);
  }
  line_ += "}\n";
  write_line();
}

void CassetteWriter::flush_held(Clock::time_point now) {
  for (const Channel channel : {standard_output, standard_error}) {
    const std::string held = std::exchange(held_[channel], std::string());
    write_piece(channel, held, now);
  }
}

void CassetteWriter::end(int returncode, bool stopped) noexcept {
  std::unique_lock lock(mutex_);
  if (!begun_ || ended_ || error_number_ != 0) {
    return;
  }
  if (caller_redacts_) {
    ended_ = true;
    end_waiting_ = End{returncode, stopped, Clock::now()};
    return;
  }
  written_.wait(lock, [this] { return queue_.empty() && !writing_; });
  ended_ = true;
  try {
    const Clock::time_point now = Clock::now();
    flush_held(now);
    write_end(returncode, stopped, now);
  } catch (...) {  // only making room can fail
    error_number_ = ENOMEM;
  }
}

void CassetteWriter::write_end(int returncode, bool stopped, Clock::time_point now) {
  line_ = "{\"t\":";
  append_seconds(line_, seconds(now));
  if (returncode >= 0) {
    line_ += ",\"exit\":" + std::to_string(returncode);
  } else {
    line_ += ",\"signal\":" + std::to_string(-returncode);
    if (stopped) {
      line_ += ",\"stopped\":true";
    }
  }
  line_ += "}\n";
  write_line();
}

void CassetteWriter::redact_on_caller() noexcept {
  const std::lock_guard lock(mutex_);
  caller_redacts_ = true;
}

bool CassetteWriter::redacts_on_caller() const noexcept {
  const std::lock_guard lock(mutex_);
  return caller_redacts_;
}

std::optional<std::string> CassetteWriter::redact_lines(Channel channel, std::string_view bytes,
                                                        const LineRedactor& redact) {
  std::string& held = held_[channel];
  // Looked through from the new bytes on: what was held ends no line.
  const std::size_t looked_at = held.size();
  held.append(bytes);
  std::string kept;
  std::size_t from = 0;
  for (std::size_t end = held.find('\n', looked_at); end != std::string::npos; end = held.find('\n', from)) {
    std::optional<std::string> line = redact(std::string_view(held).substr(from, end - from));
    if (!line) {
      return std::nullopt;
    }
    kept += *line;
    kept += '\n';
    from = end + 1;
  }
  held.erase(0, from);
  return kept;
}

void CassetteWriter::drain(const LineRedactor& redact) {
  std::deque<Queued> pieces;
  {
    const std::lock_guard lock(mutex_);
    if (!caller_redacts_ || draining_) {
      return;
    }
    draining_ = true;
    pieces.swap(queue_);
    queued_bytes_ = 0;
  }
  try {
    drain_taken(redact, pieces);
  } catch (...) {  // only making room can fail
    error_number_ = ENOMEM;
  }
  const std::lock_guard lock(mutex_);
  draining_ = false;
  if (error_number_ != 0) {
    queue_.clear();  // nothing more is written
    end_waiting_.reset();
  }
}

// `redact` may run code that comes back into this writer: no lock is held
// while it runs; draining_ keeps other drains away from the encoding state.
void CassetteWriter::drain_taken(const LineRedactor& redact, std::deque<Queued>& pieces) {
  std::optional<std::vector<std::string>> arguments;
  {
    const std::lock_guard lock(mutex_);
    arguments = std::exchange(arguments_waiting_, std::nullopt);
  }
  const auto redacted = [&](std::string_view text) {
    std::optional<std::string> kept = redact(text);
    if (!kept) {
      error_number_ = ECANCELED;  // the function failed: nothing after it is written
    }
    return kept;
  };
  if (arguments) {
    for (std::string& argument : *arguments) {
      std::optional<std::string> kept = redacted(argument);
      if (!kept) {
        return;
      }
      argument = std::move(*kept);
    }
    write_arguments(*arguments);
  }
  for (const Queued& piece : pieces) {
    std::optional<std::string> kept = redact_lines(piece.channel, piece.bytes, redacted);
    if (!kept) {
      return;
    }
    write_piece(piece.channel, *kept, piece.at);
  }
  std::optional<End> end;
  {
    const std::lock_guard lock(mutex_);
    if (queue_.empty()) {  // else a later drain writes the end, after those pieces
      end = std::exchange(end_waiting_, std::nullopt);
    }
  }
  if (!end) {
    return;
  }
  for (const Channel channel : {standard_output, standard_error}) {
    if (!held_[channel].empty()) {
      std::optional<std::string> kept = redacted(held_[channel]);
      if (!kept) {
        return;
      }
      held_[channel].clear();
      write_piece(channel, *kept, end->at);
    }
  }
  write_end(end->returncode, end->stopped, end->at);
}

}  // namespace vurda
