// Stand-ins for the display sleep and the lock question, driven by the test, and a temporary
// backlight folder of the sysfs layout.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "viewer/monitor/DisplaySleeper.h"
#include "viewer/monitor/LockProbe.h"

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
  // Ends the running sleep with a status, as the main queue would deliver it.
  void finish(int status) {
    auto callback = std::move(pending);
    pending = nullptr;
    if (callback) callback(status);
  }

  int starts = 0;
  int terminations = 0;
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
