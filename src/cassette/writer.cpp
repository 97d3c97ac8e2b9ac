#include "cassette/writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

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
    line_ = "{\"args\":[";
    for (std::size_t at = 0; at < arguments.size(); ++at) {
      if (at > 0) {
        line_ += ',';
      }
      const std::string argument = redaction_.empty() ? arguments[at] : redaction_.apply(arguments[at]);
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
  } catch (...) {  // only making room can fail
    error_number_ = ENOMEM;
  }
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
    std::string joined;
    if (!held.empty()) {
      joined = std::exchange(held, std::string());
      joined.append(bytes);
      bytes = joined;
    }
    if (redaction_.empty()) {
      const auto [keep, text] = cut_character(bytes);
      held.assign(bytes.substr(bytes.size() - keep));
      bytes.remove_suffix(keep);
      write_piece(channel, bytes, now, text);
      return;
    }
    const std::size_t last = bytes.rfind('\n');
    const std::size_t keep = last == std::string_view::npos ? bytes.size() : bytes.size() - last - 1;
    held.assign(bytes.substr(bytes.size() - keep));
    bytes.remove_suffix(keep);
    write_piece(channel, bytes, now);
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
    append_bytes_member(line_, channel_names[channel], redaction_.apply(bytes));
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
  written_.wait(lock, [this] { return queue_.empty() && !writing_; });
  ended_ = true;
  try {
    const Clock::time_point now = Clock::now();
    flush_held(now);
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
  } catch (...) {  // only making room can fail
    error_number_ = ENOMEM;
  }
}

}  // namespace vurda
