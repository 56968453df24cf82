// One system command of the support report: what ran, how it ended and what it printed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace olvani {

struct DiagnosticCommand {
  // The executable's path and each argument, separated by single spaces.
  std::string command;
  // The exit code, the number of the signal that ended the process, or -1 when it could not be
  // started.
  std::int32_t exitStatus = -1;
  // Standard output and standard error together, redacted, possibly cut.
  std::string output;

  bool operator==(const DiagnosticCommand&) const = default;

  // A command that has not ended by then is asked to terminate, and killed a second later.
  static constexpr std::chrono::milliseconds terminateAfter{3000};
  static constexpr std::chrono::milliseconds killAfter{1000};
  // Output beyond this is read and dropped; the kept part ends with limitNote.
  static constexpr std::size_t outputLimit = 65536;
  static constexpr std::size_t readChunk = 4096;
  static constexpr std::string_view limitNote = "[Output limited to 64 KiB]";

  // Runs the executable at the absolute path with the arguments, to its end, on the calling
  // thread, and never for longer than terminateAfter + killAfter: the child gets the null device
  // as input, one pipe for both outputs, this process's environment and working folder, and a
  // process group of its own, so that what it leaves running is ended with it. Signals go through
  // the child's own process handle and only while it is not yet reaped, so they can never reach a
  // process that took over its number. Reading stops at the end of the output, or at the kill
  // even when a process the command left behind still holds the pipe.
  static DiagnosticCommand run(const std::string& path, const std::vector<std::string>& arguments);
};

}  // namespace olvani
