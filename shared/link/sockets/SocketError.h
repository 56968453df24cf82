// Socket failures as errors the user reads, with the error number kept for the code.
#pragma once

#include <string>

#include "shared/foundation/CorvelError.h"

namespace olvani {

// A failure of the link layer. `code()` is the negated errno of a system failure, or 0 for a
// failure the layer decided itself (a refused read, for example). Reads that found the peer
// silent for the whole receive time-out are told apart by `isTimeout()`, so the session can
// treat silence differently from a broken connection.
class SocketError : public CorvelError {
 public:
  explicit SocketError(std::string message, int code = 0) : CorvelError(std::move(message)), code_(code) {}

  int code() const noexcept { return code_; }
  bool isTimeout() const noexcept;

 private:
  int code_;
};

// "prefix: <system text> (n)." for a negative result code.
SocketError socketError(int code, const std::string& prefix);
// The system's text for a negative result code, without number or full stop.
std::string systemErrorText(int code);

}  // namespace olvani
