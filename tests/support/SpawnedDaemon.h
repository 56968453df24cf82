// Starting a daemon for a test program: it writes how to reach it (a display number, a bus
// address) as its first line on descriptor 3, which is read here.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace olvani::testing {

struct SpawnedDaemon {
  pid_t pid = -1;         // -1 when the program could not be started
  std::string firstLine;  // empty when it reported nothing within a minute
};

// Starts args[0] (looked up in PATH) with its standard descriptors on /dev/null and a pipe on
// descriptor 3, and waits for the first line it writes there.
inline SpawnedDaemon spawnDaemon(std::vector<std::string> args) {
  SpawnedDaemon daemon;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return daemon;
  // The child must inherit the write end.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull >= 0) {
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, devNull, fd);
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int spawned = posix_spawnp(&daemon.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (devNull >= 0) close(devNull);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    daemon.pid = -1;
    return daemon;
  }
  // A loaded machine can take several seconds to bring a daemon up.
  for (;;) {
    pollfd entry{pipeFds[0], POLLIN, 0};
    if (poll(&entry, 1, 60'000) <= 0) break;
    char c;
    if (read(pipeFds[0], &c, 1) <= 0 || c == '\n') break;
    daemon.firstLine.push_back(c);
  }
  close(pipeFds[0]);
  return daemon;
}

}  // namespace olvani::testing
