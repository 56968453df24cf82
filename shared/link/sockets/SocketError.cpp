#include "shared/link/sockets/SocketError.h"

#include <cerrno>
#include <cstring>

namespace olvani {

bool SocketError::isTimeout() const noexcept {
  return code_ == -EAGAIN || code_ == -EWOULDBLOCK || code_ == -ETIMEDOUT;
}

std::string systemErrorText(int code) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in buffer.
  const char* text = strerror_r(-code, buffer, sizeof buffer);
  return text;
}

SocketError socketError(int code, const std::string& prefix) {
  return SocketError(prefix + ": " + systemErrorText(code) + " (" + std::to_string(-code) + ").", code);
}

}  // namespace olvani
