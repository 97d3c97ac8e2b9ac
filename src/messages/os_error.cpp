#include "messages/os_error.h"

#include <array>
#include <cstring>

#include "lib/utf8.h"
#include "messages/messages.h"

namespace vurda {
namespace {

// strerror_r has two forms: the XSI one returns a status and fills the buffer,
// the GNU one returns the text, which may lie elsewhere. The XSI form still
// writes a text when it fails (an unknown number, or truncated on ERANGE), and
// that text is the description; the buffer starts zeroed in case it wrote none.
[[maybe_unused]] const char* described(int /*status*/, const char* buffer) { return buffer; }
[[maybe_unused]] const char* described(const char* text, const char* /*buffer*/) { return text; }

}  // namespace

std::string os_error_text(int error_number) {
  std::array<char, 128> buffer{};
  const char* text = described(strerror_r(error_number, buffer.data(), buffer.size()), buffer.data());
  const std::size_t length = strnlen(text, text == buffer.data() ? buffer.size() : std::string::npos);
  return agent_detail(AgentDetail::os_error,
                      {utf8_lossy(std::string_view(text, length)), std::to_string(error_number)});
}

}  // namespace vurda
