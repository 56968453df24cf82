// A private X server for tests that need real windows: Xvfb on a free display number, gone
// when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace olvani::testing {

class XvfbDisplay {
 public:
  // Starts Xvfb with one screen of the given size (24-bit colour, RANDR on) and waits until it
  // accepts clients. Returns null and says why when it cannot.
  static std::unique_ptr<XvfbDisplay> start(int width, int height, std::string& why) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      why = "pipe failed";
      return nullptr;
    }
    // The child must inherit the write end: -displayfd writes the display number there.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull >= 0) {
      posix_spawn_file_actions_adddup2(&actions, devNull, 0);
      posix_spawn_file_actions_adddup2(&actions, devNull, 1);
      posix_spawn_file_actions_adddup2(&actions, devNull, 2);
    }
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb",      "-displayfd", "3",        "-screen",    "0",    screen,
                                     "-nolisten", "tcp",        "-noreset", "+extension", "RANDR"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (devNull >= 0) close(devNull);
    close(pipeFds[1]);
    if (spawned != 0) {
      close(pipeFds[0]);
      why = "Xvfb could not be started (is the xvfb package installed?)";
      return nullptr;
    }
    auto display = std::unique_ptr<XvfbDisplay>(new XvfbDisplay(pid));
    std::string number;
    // A loaded machine can take several seconds to bring the server up.
    for (;;) {
      pollfd entry{pipeFds[0], POLLIN, 0};
      if (poll(&entry, 1, 60'000) <= 0) break;
      char c;
      ssize_t got = read(pipeFds[0], &c, 1);
      if (got <= 0 || c == '\n') break;
      number.push_back(c);
    }
    close(pipeFds[0]);
    if (number.empty()) {
      why = "Xvfb did not report its display";
      return nullptr;
    }
    display->name_ = ":" + number;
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
