// Two computers joined by one cable, on one machine: two network namespaces joined by a veth
// pair whose ends are named like cable links, with link-local IPv4 and IPv6 addresses.
//
// Use (GoogleTest, as root):
//
//   auto net = olvani::testing::CableNetns::create(/*secondPair=*/false, why);
//   if (!net) GTEST_SKIP() << why;              // or OLV_CABLE_NETNS_OR_SKIP(net, false);
//   auto viewer = net->spawn(net->viewer.ns, {program, "--gtest_filter=..."}, {"KEY=value"});
//   std::string output;
//   int status = net->run(net->host.ns, "ip addr", &output);
//   viewer->wait(output);                       // exit status; output holds stdout and stderr
//
// The viewer namespace holds en5 (169.254.10.1, fe80::a), the host namespace en6 (169.254.10.2,
// fe80::b). With a second pair, en7 (169.254.20.1, fe80::c) joins the viewer namespace and en8
// (169.254.20.2, fe80::d) the host namespace. IPv6 addresses are added without duplicate
// detection so they can be bound at once, and no other IPv6 address is generated. Names carry
// the process id and a counter, so parallel tests never share a namespace. The destructor
// removes the namespaces, and with them the veth pairs, on every path.
//
// Programs run inside with `ip netns exec`, which also shows them the namespace's own
// /sys/class/net.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace olvani::testing {

struct NetnsSide {
  std::string ns;
  std::string interface;
  std::string ipv4;
  std::string ipv6;
};

class CableNetns {
 public:
  // A program started inside a namespace; its output goes to a file read by `wait`.
  class Process {
   public:
    Process(pid_t pid, std::string outputPath) : pid_(pid), outputPath_(std::move(outputPath)) {}
    ~Process() {
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      std::remove(outputPath_.c_str());
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits until the program has written `text` (a whole line of its output), exited or the
    // time-out passed; returns whether the text came.
    bool waitForOutput(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60)) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      for (;;) {
        std::ifstream file(outputPath_);
        std::stringstream sofar;
        sofar << file.rdbuf();
        if (sofar.str().find(text + "\n") != std::string::npos) return true;
        // Exited (left unreaped for `wait`), or out of time.
        siginfo_t info{};
        if (pid_ <= 0 || waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == pid_ || std::chrono::steady_clock::now() > deadline) {
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }

    // Waits up to timeout (then kills it); returns the exit status, or -1 when killed.
    int wait(std::string& output, std::chrono::seconds timeout = std::chrono::seconds(60)) {
      int status = 0;
      auto deadline = std::chrono::steady_clock::now() + timeout;
      for (;;) {
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          status = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
      std::ifstream file(outputPath_);
      std::stringstream text;
      text << file.rdbuf();
      output = text.str();
      if (status == -1) return -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

   private:
    pid_t pid_;
    std::string outputPath_;
  };

  // nullptr, with the reason in why, where this machine refuses network namespaces.
  static std::unique_ptr<CableNetns> create(bool secondPair, std::string& why) {
    if (geteuid() != 0) {
      why = "network namespaces need root; this test runs as a normal user";
      return nullptr;
    }
    static std::atomic<int> counter{0};
    std::string tag = "olv-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::unique_ptr<CableNetns> net(new CableNetns(tag));
    net->viewer = side(tag + "-v", 0);
    net->host = side(tag + "-h", 1);
    for (const auto& side : {net->viewer, net->host}) {
      if (shell("ip netns add " + side.ns) != 0) {
        why = "this machine refuses to create network namespaces (ip netns add " + side.ns + ")";
        return nullptr;
      }
      net->made_.push_back(side.ns);
      shell("ip -n " + side.ns + " link set lo up");
    }
    if (!net->pair(net->viewer, net->host)) {
      why = "cannot create a veth pair between network namespaces";
      return nullptr;
    }
    if (secondPair) {
      net->viewer2 = side(net->viewer.ns, 2);
      net->host2 = side(net->host.ns, 3);
      if (!net->pair(*net->viewer2, *net->host2)) {
        why = "cannot create a second veth pair between network namespaces";
        return nullptr;
      }
    }
    return net;
  }

  // The cable ends, for programs running inside: 0 viewer, 1 host, 2 and 3 the second pair.
  static NetnsSide side(std::string ns, int end) {
    static const NetnsSide ends[] = {{"", "en5", "169.254.10.1", "fe80::a"},
                                     {"", "en6", "169.254.10.2", "fe80::b"},
                                     {"", "en7", "169.254.20.1", "fe80::c"},
                                     {"", "en8", "169.254.20.2", "fe80::d"}};
    NetnsSide out = ends[end];
    out.ns = std::move(ns);
    return out;
  }

  ~CableNetns() {
    for (const auto& ns : made_) shell("ip netns del " + ns);
  }
  CableNetns(const CableNetns&) = delete;
  CableNetns& operator=(const CableNetns&) = delete;

  // Runs a shell command inside ns; returns its exit status, its output into output.
  int run(const std::string& ns, const std::string& command, std::string* output = nullptr) const {
    return shell("ip netns exec " + ns + " sh -c '" + command + "'", output);
  }

  // Starts argv inside ns with extra environment entries ("KEY=value").
  std::unique_ptr<Process> spawn(const std::string& ns, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& environment = {}) const {
    std::vector<std::string> words = {"ip", "netns", "exec", ns, "env"};
    words.insert(words.end(), environment.begin(), environment.end());
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> raw;
    for (auto& word : words) raw.push_back(word.data());
    raw.push_back(nullptr);
    char path[] = "/tmp/olv-netns-output-XXXXXX";
    int fd = mkstemp(path);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    pid_t pid = -1;
    int failed = posix_spawnp(&pid, "ip", &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
    if (failed != 0) pid = -1;
    return std::make_unique<Process>(pid, path);
  }

  NetnsSide viewer;
  NetnsSide host;
  std::optional<NetnsSide> viewer2;
  std::optional<NetnsSide> host2;

  static int shell(const std::string& command, std::string* output = nullptr) {
    std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[512];
    std::string text;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  explicit CableNetns(std::string tag) : tag_(std::move(tag)) {}

  bool pair(const NetnsSide& a, const NetnsSide& b) {
    if (shell("ip link add " + a.interface + " netns " + a.ns + " type veth peer name " + b.interface + " netns " +
              b.ns) != 0) {
      return false;
    }
    for (const auto& side : {a, b}) {
      std::string in = "ip -n " + side.ns + " ";
      if (shell(in + "link set " + side.interface + " addrgenmode none") != 0 ||
          shell(in + "link set " + side.interface + " up") != 0 ||
          shell(in + "addr add " + side.ipv4 + "/16 dev " + side.interface) != 0 ||
          shell(in + "addr add " + side.ipv6 + "/64 dev " + side.interface + " nodad") != 0) {
        return false;
      }
    }
    return true;
  }

  std::string tag_;
  std::vector<std::string> made_;
};

}  // namespace olvani::testing

// Declares `var` and skips the test, with the reason, where namespaces cannot be made.
#define OLV_CABLE_NETNS_OR_SKIP(var, secondPair)                            \
  std::string var##Why;                                                     \
  auto var = ::olvani::testing::CableNetns::create((secondPair), var##Why); \
  if (!var) GTEST_SKIP() << var##Why
