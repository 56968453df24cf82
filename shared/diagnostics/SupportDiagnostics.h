// The support report: a local JSON file with this computer's setup, its screens and GPU, the
// application's own diagnostics and the output of a few system commands, all passed through the
// report's redaction. Nothing is sent anywhere.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/foundation/Observable.h"

namespace olvani {

class SupportDiagnostics : public std::enable_shared_from_this<SupportDiagnostics> {
 public:
  // One command the report runs: an absolute path and its arguments.
  struct CommandLine {
    std::string path;
    std::vector<std::string> arguments;
  };
  // The system facts: the kernel (never the host name), the processor, the links with their
  // details, and the addresses.
  static std::vector<CommandLine> systemCommands();

  // A model with nothing reported yet, that runs the given commands in a report.
  static std::shared_ptr<SupportDiagnostics> make(std::vector<CommandLine> commands = systemCommands());

  // Published state, read, observed and changed on the main thread only.
  Observable<bool> busy{false};
  // The last status sentence for the person.
  Observable<std::string> message;
  // The text of the last report written.
  Observable<std::string> reportText;
  // The file of the last report written.
  Observable<std::optional<std::filesystem::path>> savedURL;

  // Main thread: starts one report unless one is being collected, and returns at once. The
  // screens and the GPU are read here; the commands and the file work run on a queue of their
  // own, which keeps this model alive until the result is published.
  void create(const std::string& role, const std::string& details);
  // Main thread: writes the last report's text to destination (whole or not at all) and says how
  // that went in message; savedURL keeps naming the report itself. Nothing without a report.
  void saveCopy(const std::filesystem::path& destination);

  // The folder reports go to: the application's data folder + "/Diagnostics".
  static std::filesystem::path reportFolder();
  // The name of the GPU the application draws with, or "Unavailable".
  static std::string graphicsName();

 private:
  explicit SupportDiagnostics(std::vector<CommandLine> commands) : commands_(std::move(commands)) {}

  std::vector<CommandLine> commands_;
};

}  // namespace olvani
