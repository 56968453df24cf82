// A private PulseAudio daemon for one test program: its own runtime folder and socket, two null
// sinks ("olvani_null", the default, and "olvani_other"), started and stopped by the program.
// The program's own environment points libpulse and Qt Multimedia at it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace olvani::testing {

// Runs a fixed command line through the shell and returns what it printed, or nothing when it
// failed.
inline std::optional<std::string> commandOutput(const std::string& command) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char chunk[512];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  return pclose(pipe) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

// Polls until predicate holds or timeout passes.
template <typename Predicate>
bool pollUntil(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Starts a program with the given arguments (its output to a file when one is named). The
// child ends with this program, even when this program is killed.
inline pid_t spawn(const std::vector<std::string>& arguments, const std::string& output = {}) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here to exec.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  if (!output.empty()) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
  }
  execvp(argv[0], argv.data());
  _exit(127);
}

inline void terminate(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

class PulseServer {
 public:
  static constexpr const char* sink = "olvani_null";
  static constexpr const char* otherSink = "olvani_other";

  // Nothing, with the reason, when the daemon cannot be started here.
  static std::unique_ptr<PulseServer> start(std::string& why) {
    char name[] = "/tmp/olvani-pulse-XXXXXX";
    if (!mkdtemp(name)) {
      why = "no temporary folder";
      return nullptr;
    }
    auto server = std::unique_ptr<PulseServer>(new PulseServer(name));
    chmod(name, 0700);
    const std::string socket = server->folder_ + "/native";
    setenv("XDG_RUNTIME_DIR", server->folder_.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    // The daemon's own configuration and cookie stay in the private folder too.
    setenv("PULSE_RUNTIME_PATH", server->folder_.c_str(), 1);
    setenv("PULSE_STATE_PATH", server->folder_.c_str(), 1);
    server->pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--realtime=no",
                          "--high-priority=no", "--disallow-exit=no", "--use-pid-file=no",
                          "--log-target=file:" + server->folder_ + "/pulse.log", "-L",
                          "module-native-protocol-unix auth-anonymous=1 socket=" + socket, "-L",
                          std::string("module-null-sink sink_name=") + sink +
                              " rate=48000 channels=2 sink_properties=device.description=OlvaniNull",
                          "-L",
                          std::string("module-null-sink sink_name=") + otherSink +
                              " rate=48000 channels=2 sink_properties=device.description=OlvaniOther"});
    if (server->pid_ <= 0) {
      why = "pulseaudio could not be started";
      return nullptr;
    }
    if (!pollUntil([] { return commandOutput("pactl info").has_value(); }, std::chrono::seconds(15))) {
      why = "pulseaudio did not answer: " + server->log();
      return nullptr;
    }
    if (!commandOutput(std::string("pactl set-default-sink ") + sink)) {
      why = "no default sink";
      return nullptr;
    }
    // A null sink nobody listens to renders two seconds ahead, and a new stream is heard only
    // after that. A low-latency listener on each sink's monitor keeps it rendering in small
    // steps; wait until both have come down to them.
    for (const char* name : {sink, otherSink}) {
      server->keepers_.push_back(
          spawn({"parec", "-d", std::string(name) + ".monitor", "--raw", "--latency-msec=20"}, "/dev/null"));
    }
    if (!pollUntil([] { return latencyMicroseconds(sink) < 100'000 && latencyMicroseconds(otherSink) < 100'000; },
                   std::chrono::seconds(15))) {
      why = "the null sinks stay slow";
      return nullptr;
    }
    return server;
  }

  ~PulseServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Ends the daemon and waits for it.
  void stop() {
    for (pid_t& keeper : keepers_) terminate(keeper);
    terminate(pid_);
  }
  bool running() const { return pid_ > 0; }
  // Holds the daemon (SIGSTOP) as a hung server: its sockets stay open and nothing answers.
  void pause() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }

  const std::string& folder() const { return folder_; }
  std::string log() const {
    std::ifstream file(folder_ + "/pulse.log");
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  // The sink's volume in percent of its full level (the first channel), or -1.
  static int volumePercent(const std::string& name) {
    const auto out = commandOutput("pactl get-sink-volume " + name);
    if (!out) return -1;
    const auto slash = out->find('/');
    return slash == std::string::npos ? -1 : std::atoi(out->c_str() + slash + 1);
  }
  // Whether the sink is muted; nothing when it cannot be read.
  static std::optional<bool> muted(const std::string& name) {
    const auto out = commandOutput("pactl get-sink-mute " + name);
    if (!out) return std::nullopt;
    return out->find("yes") != std::string::npos;
  }
  static bool set(const std::string& arguments) { return commandOutput("pactl " + arguments).has_value(); }
  // The sink's index as the server lists it ("" when there is none).
  static std::string sinkIndex(const std::string& name) {
    const auto out = commandOutput("pactl list short sinks");
    std::istringstream lines(out.value_or(""));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string index, sinkName;
      if (fields >> index >> sinkName && sinkName == name) return index;
    }
    return "";
  }
  // The sink index of every playing stream (sink input), in the server's order.
  static std::vector<std::string> playingOn() {
    const auto out = commandOutput("pactl list short sink-inputs");
    std::istringstream lines(out.value_or(""));
    std::vector<std::string> sinks;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string input, sink;
      if (fields >> input >> sink) sinks.push_back(sink);
    }
    return sinks;
  }
  // The sink's current latency, or a large number when it cannot be read.
  static long latencyMicroseconds(const std::string& name) {
    const auto out = commandOutput("pactl list sinks");
    if (!out) return 1L << 40;
    const auto at = out->find("Name: " + name + "\n");
    const auto latency = at == std::string::npos ? at : out->find("Latency: ", at);
    return latency == std::string::npos ? 1L << 40 : std::atol(out->c_str() + latency + 9);
  }

 private:
  explicit PulseServer(std::string folder) : folder_(std::move(folder)) {}

  std::string folder_;
  pid_t pid_ = -1;
  std::vector<pid_t> keepers_;
};

}  // namespace olvani::testing
