#include "shared/diagnostics/DiagnosticCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "shared/diagnostics/DiagnosticPrivacy.h"

extern char** environ;

namespace olvani {
namespace {

using Clock = std::chrono::steady_clock;

// Through the system calls themselves: the C library's wrappers are not declared for C++ in
// every version still in use.
int openProcessHandle(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int signalProcessHandle(int handle, int number) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, handle, number, nullptr, 0));
}

std::string startError(const std::string& path, int error) {
  return "The command " + path + " could not be started: " + std::strerror(error) + ".";
}

// The output kept so far: the first outputLimit bytes, and whether more came.
struct KeptOutput {
  std::string bytes;
  bool limited = false;

  void add(const char* data, std::size_t count) {
    std::size_t room = DiagnosticCommand::outputLimit - bytes.size();
    if (count > room) limited = true;
    bytes.append(data, std::min(count, room));
  }
};

class Child {
 public:
  ~Child() {
    if (pipe_ >= 0) close(pipe_);
    if (pidfd_ >= 0) {
      reap();
      close(pidfd_);
    }
  }

  // Starts the command; 0 or the error number.
  int start(const std::string& path, const std::vector<std::string>& arguments) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that whatever the command leaves running can be ended with it; the
    // signal mask and dispositions of this process's threads are not the command's business.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &all);

    pid_t pid = -1;
    int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[1]);
    if (error != 0) {
      close(fds[0]);
      return error;
    }
    pipe_ = fds[0];
    pid_ = pid;
    pidfd_ = openProcessHandle(pid);
    if (pidfd_ < 0) {
      error = errno;
      // Not reaped yet, so the number is still this child's.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return error;
    }
    return 0;
  }

  // Reads until the output ends and the child has exited, or until the kill deadline.
  KeptOutput readToEnd() {
    KeptOutput output;
    const Clock::time_point terminateAt = Clock::now() + DiagnosticCommand::terminateAfter;
    const Clock::time_point killAt = terminateAt + DiagnosticCommand::killAfter;
    bool ended = false, exited = false, terminated = false;
    while (!(ended && exited)) {
      Clock::time_point now = Clock::now();
      if (now >= killAt) break;
      if (!terminated && now >= terminateAt) {
        sendSignal(SIGTERM);
        terminated = true;
      }
      Clock::time_point next = terminated ? killAt : terminateAt;
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      std::array<pollfd, 2> watched{};
      nfds_t count = 0;
      if (!ended) watched[count++] = {pipe_, POLLIN, 0};
      if (!exited) watched[count++] = {pidfd_, POLLIN, 0};
      int ready = poll(watched.data(), count, static_cast<int>(wait.count()));
      if (ready < 0 && errno != EINTR) break;
      for (nfds_t i = 0; ready > 0 && i < count; ++i) {
        if (watched[i].revents == 0) continue;
        if (watched[i].fd == pidfd_) {
          exited = true;
        } else if (!readChunk(output)) {
          ended = true;
        }
      }
    }
    if (!(ended && exited)) {
      sendSignal(SIGKILL);
      // What is already in the pipe is kept; nothing more is waited for.
      fcntl(pipe_, F_SETFL, fcntl(pipe_, F_GETFL) | O_NONBLOCK);
      while (readChunk(output)) {
      }
    }
    return output;
  }

  // The exit code, or the number of the signal that ended the child.
  std::int32_t reap() {
    if (!reaped_) {
      siginfo_t info{};
      while (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
      }
      status_ = info.si_status;
      reaped_ = true;
    }
    return status_;
  }

 private:
  // Reads one chunk; false at the end of the output (or when nothing more can be read now).
  bool readChunk(KeptOutput& output) {
    char buffer[DiagnosticCommand::readChunk];
    for (;;) {
      ssize_t count = read(pipe_, buffer, sizeof buffer);
      if (count > 0) {
        output.add(buffer, static_cast<std::size_t>(count));
        return true;
      }
      if (count < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // The child through its handle, and its group by number: both only before the child is reaped,
  // while its number (which is also the group's) cannot belong to anyone else.
  void sendSignal(int number) {
    if (reaped_) return;
    signalProcessHandle(pidfd_, number);
    killpg(pid_, number);
  }

  int pipe_ = -1;
  int pidfd_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::int32_t status_ = -1;
};

}  // namespace

DiagnosticCommand DiagnosticCommand::run(const std::string& path, const std::vector<std::string>& arguments) {
  DiagnosticCommand result;
  result.command = path;
  for (const auto& argument : arguments) result.command += " " + argument;

  if (path.empty() || path.front() != '/') {
    result.output = DiagnosticPrivacy::redact("The command " + path + " is not an absolute path.");
    return result;
  }
  Child child;
  if (int error = child.start(path, arguments); error != 0) {
    result.output = DiagnosticPrivacy::redact(startError(path, error));
    return result;
  }
  KeptOutput output = child.readToEnd();
  result.exitStatus = child.reap();
  // Invalid UTF-8, and a character cut at the limit, become replacement characters.
  result.output = DiagnosticPrivacy::redact(QString::fromUtf8(output.bytes.data(), output.bytes.size()).toStdString());
  if (output.limited) {
    result.output += "\n";
    result.output += limitNote;
  }
  return result;
}

}  // namespace olvani
