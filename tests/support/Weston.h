// A private Wayland session for tests: a headless compositor (weston's headless backend, drawing
// with its CPU renderer so that screenshots show what clients presented) with XWayland, in a
// runtime folder of its own, gone when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace olvani::testing {

class WestonSession {
 public:
  // Starts the compositor with one output of the given size in a new runtime folder and waits
  // until its socket takes clients and XWayland listens. Returns null and says why when it
  // cannot.
  static std::unique_ptr<WestonSession> start(int width, int height, std::string& why) {
    char folder[] = "/tmp/olvani-weston-XXXXXX";
    if (!mkdtemp(folder)) {
      why = "no runtime folder for the compositor";
      return nullptr;
    }
    auto session = std::unique_ptr<WestonSession>(new WestonSession(folder));
    // XWayland makes its socket there; a machine that never ran an X server lacks the folder.
    if (mkdir("/tmp/.X11-unix", 01777) == 0) chmod("/tmp/.X11-unix", 01777);
    const std::string log = session->runtime_ + "/weston.log";
    session->pid_ = spawn({"weston", "--backend=headless-backend.so", "--use-pixman", "--debug", "--no-config",
                           "--idle-time=0", "--xwayland", std::string("--socket=") + socketName,
                           "--width=" + std::to_string(width), "--height=" + std::to_string(height), "--log=" + log},
                          {"XDG_RUNTIME_DIR=" + session->runtime_});
    if (session->pid_ < 0) {
      why = "weston could not be started (are the weston and xwayland packages installed?)";
      return nullptr;
    }
    // Ready once the socket answers and the log names XWayland's display.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::regex listening("xserver listening on display (:[0-9]+)");
    while (std::chrono::steady_clock::now() < deadline) {
      if (session->exited()) {
        why = "weston ended at start-up: " + tail(log);
        return nullptr;
      }
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::smatch match;
      if (std::regex_search(text, match, listening) && session->socketAnswers()) {
        session->display_ = match[1];
        return session;
      }
      pollfd none{-1, 0, 0};
      poll(&none, 0, 20);
    }
    why = "weston did not come up within a minute: " + tail(log);
    return nullptr;
  }

  ~WestonSession() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(runtime_, ignored);
  }
  WestonSession(const WestonSession&) = delete;
  WestonSession& operator=(const WestonSession&) = delete;

  // For the clients' environment: XDG_RUNTIME_DIR, WAYLAND_DISPLAY and XWayland's DISPLAY.
  const std::string& runtime() const { return runtime_; }
  static constexpr const char* socketName = "wayland-olvani";
  const std::string& display() const { return display_; }

  // The compositor's own screenshot of its output, as a PNG file in `folder`; absent when the
  // screenshot client failed.
  std::optional<std::filesystem::path> screenshot(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    const pid_t client = spawn({"weston-screenshooter"},
                               {"XDG_RUNTIME_DIR=" + runtime_, std::string("WAYLAND_DISPLAY=") + socketName}, folder);
    if (client < 0) return std::nullopt;
    int status = 0;
    waitpid(client, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    // The client names its file after the time; the newest one is this call's.
    std::optional<std::filesystem::path> newest;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() != ".png") continue;
      if (!newest || entry.last_write_time() > std::filesystem::last_write_time(*newest)) newest = entry.path();
    }
    if (newest) {
      // Unique names, so that two screenshots within one second do not share one.
      const auto unique = folder / ("screen-" + std::to_string(++screenshots_) + ".png");
      std::filesystem::rename(*newest, unique);
      newest = unique;
    }
    return newest;
  }

 private:
  explicit WestonSession(std::string runtime) : runtime_(std::move(runtime)) {}

  // Starts args[0] from PATH with the extra environment entries, its standard descriptors on
  // /dev/null, in `folder` when given.
  static pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& extra,
                     const std::filesystem::path& folder = {}) {
    std::vector<std::string> environment(extra);
    for (char** entry = environ; *entry; ++entry) {
      const std::string text(*entry);
      const std::string key = text.substr(0, text.find('=') + 1);
      bool replaced = false;
      for (const auto& mine : extra) replaced = replaced || mine.rfind(key, 0) == 0;
      if (!replaced) environment.push_back(text);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    const std::string where = folder.string();
    if (!where.empty()) posix_spawn_file_actions_addchdir_np(&actions, where.c_str());
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
  }

  static std::string tail(const std::string& path) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
  }

  bool exited() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  bool socketAnswers() const {
    const std::string path = runtime_ + "/" + socketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::strcpy(address.sun_path, path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return answers;
  }

  std::string runtime_;
  std::string display_;
  pid_t pid_ = -1;
  mutable int screenshots_ = 0;
};

}  // namespace olvani::testing
