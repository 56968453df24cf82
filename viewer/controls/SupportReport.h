// What the controls read of the support report and ask of it: its published state, making a
// report, writing a copy where the person chose, and the report's redaction rule.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "shared/foundation/Observable.h"

namespace olvani {

class SupportReport {
 public:
  virtual ~SupportReport() = default;

  // Published state, read and observed on the main thread.
  virtual Observable<bool>& busy() = 0;
  virtual Observable<std::string>& message() = 0;
  virtual Observable<std::string>& reportText() = 0;
  virtual Observable<std::optional<std::filesystem::path>>& savedURL() = 0;

  // Starts one report unless one is being collected; returns at once.
  virtual void create(const std::string& role, const std::string& details) = 0;
  // Writes the last report's text to destination and says how that went in message().
  virtual void saveCopy(const std::filesystem::path& destination) = 0;
  // The text with everything the report would hide taken out.
  virtual std::string redact(const std::string& text) const = 0;
};

}  // namespace olvani
