// The general error value of the shared library.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace olvani {

// A failure with the English sentence the user finally sees. The cause is a further
// explanation that is never part of the description; no failure of the system fills it.
class CorvelError : public std::exception {
 public:
  explicit CorvelError(std::string message, std::optional<std::string> cause = std::nullopt)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  const std::string& message() const noexcept { return message_; }
  const std::optional<std::string>& cause() const noexcept { return cause_; }
  // What callers show: the message alone.
  const std::string& errorDescription() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::optional<std::string> cause_;
};

}  // namespace olvani
