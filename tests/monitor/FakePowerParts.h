// Stand-ins for the display sleep and the lock question, driven by the test, and a temporary
// backlight folder of the sysfs layout.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "viewer/monitor/DisplaySleeper.h"
#include "viewer/monitor/LockProbe.h"
#include "viewer/monitor/X11Dpms.h"

namespace olvani::testing {

class FakeSleeper final : public DisplaySleeper {
 public:
  std::optional<std::string> start(std::function<void(int)> finished) override {
    ++starts;
    if (failure) return failure;
    pending = std::move(finished);
    return std::nullopt;
  }
  void terminate() override { ++terminations; }
  void restore() override { ++restores; }
  // Ends the running sleep with a status, as the main queue would deliver it.
  void finish(int status) {
    auto callback = std::move(pending);
    pending = nullptr;
    if (callback) callback(status);
  }

  int starts = 0;
  int terminations = 0;
  int restores = 0;
  std::optional<std::string> failure;
  std::function<void(int)> pending;
};

class FakeLockProbe final : public LockProbe {
 public:
  void start(std::function<void(Answer)> callback) override {
    ++starts;
    answer = std::move(callback);
  }
  void stop() override {
    ++stops;
    answer = nullptr;
  }
  void reply(Answer value) {
    auto callback = std::move(answer);
    answer = nullptr;
    if (callback) callback(value);
  }

  int starts = 0;
  int stops = 0;
  std::function<void(Answer)> answer;
};

// An X server with DPMS, as far as X11Dpms asks it: the private X server of the tests has no
// DPMS. It keeps the server's rules: a level can be forced only while DPMS is on, and switching
// DPMS off brings the displays on.
class FakeDpmsServer final : public X11Dpms::Server {
 public:
  struct State {
    std::mutex lock;
    bool enabled = false;
    bool on = true;
    int suspensions = 0;   // of the screen saver, on the current connection
    bool dropped = false;  // the connection is lost; the next one is fresh
    std::vector<std::string> requests;
  };
  static constexpr int badMatch = 8;

  explicit FakeDpmsServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  int connect(bool& fresh) override {
    std::lock_guard guard(state_->lock);
    fresh = std::exchange(state_->dropped, false);
    if (fresh) state_->suspensions = 0;  // the server ended the old connection's holds
    return 0;
  }
  bool hasDpms() override { return true; }
  std::optional<Info> info() override {
    std::lock_guard guard(state_->lock);
    return Info{state_->enabled, state_->on};
  }
  int enable(bool enabled) override {
    std::lock_guard guard(state_->lock);
    state_->requests.push_back(enabled ? "enable" : "disable");
    state_->enabled = enabled;
    if (!enabled) state_->on = true;
    return 0;
  }
  int forceLevel(bool on) override {
    std::lock_guard guard(state_->lock);
    state_->requests.push_back(on ? "level on" : "level off");
    if (!state_->enabled) return badMatch;
    state_->on = on;
    return 0;
  }
  int resetScreenSaver() override { return 0; }
  int suspendScreenSaver(bool suspend) override {
    std::lock_guard guard(state_->lock);
    state_->suspensions += suspend ? 1 : -1;
    return 0;
  }

 private:
  std::shared_ptr<State> state_;
};

// A folder like /sys/class/backlight with devices made by the test.
class BacklightFolder {
 public:
  BacklightFolder() {
    char pattern[] = "/tmp/olvani-backlight-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~BacklightFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  BacklightFolder(const BacklightFolder&) = delete;
  BacklightFolder& operator=(const BacklightFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }

  void add(const std::string& device, const std::string& type, long maximum, long brightness) {
    std::filesystem::create_directories(root_ / device);
    write(device, "type", type);
    write(device, "max_brightness", std::to_string(maximum));
    write(device, "brightness", std::to_string(brightness));
  }
  void write(const std::string& device, const std::string& file, const std::string& text) {
    std::ofstream(root_ / device / file) << text << "\n";
  }
  std::optional<long> brightness(const std::string& device) const {
    std::ifstream in(root_ / device / "brightness");
    long value;
    if (!(in >> value)) return std::nullopt;
    return value;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace olvani::testing
