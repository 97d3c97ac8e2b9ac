// Writing bytes whole to a descriptor, through short writes and interruptions.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vurda {

// 0 once every byte is written, else the error number of the write that failed.
[[nodiscard]] inline int write_all(int file, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t count = ::write(file, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return 0;
}

}  // namespace vurda
