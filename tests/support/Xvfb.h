// A private X server for tests that need real windows: Xvfb on a free display number, gone
// when the object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/SpawnedDaemon.h"

namespace olvani::testing {

class XvfbDisplay {
 public:
  // Starts Xvfb with one screen of the given size (24-bit colour, RANDR on) and waits until it
  // accepts clients; on a free display number, or on `number` when given. Returns null and says
  // why when it cannot.
  static std::unique_ptr<XvfbDisplay> start(int width, int height, std::string& why,
                                            std::optional<int> number = std::nullopt) {
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -displayfd writes the display number on descriptor 3 once the server accepts clients.
    std::vector<std::string> arguments{"Xvfb",      "-displayfd", "3",        "-screen",    "0",    screen,
                                       "-nolisten", "tcp",        "-noreset", "+extension", "RANDR"};
    if (number) arguments.insert(arguments.begin() + 1, ":" + std::to_string(*number));
    SpawnedDaemon server = spawnDaemon(std::move(arguments));
    if (server.pid < 0) {
      why = "Xvfb could not be started (is the xvfb package installed?)";
      return nullptr;
    }
    auto display = std::unique_ptr<XvfbDisplay>(new XvfbDisplay(server.pid));
    if (server.firstLine.empty()) {
      why = "Xvfb did not report its display";
      return nullptr;
    }
    display->name_ = ":" + server.firstLine;
    return display;
  }

  ~XvfbDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // The display name, ":N", for DISPLAY.
  const std::string& name() const { return name_; }

 private:
  explicit XvfbDisplay(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string name_;
};

}  // namespace olvani::testing
