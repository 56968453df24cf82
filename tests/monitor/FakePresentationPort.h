// A presentation port the test drives: it records the presentation options, answers the
// application's state from fields, and keeps the one-shot timers until the test fires them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "viewer/monitor/PresentationPort.h"

namespace olvani::testing {

struct FakeDesktop {
  PresentationPort::Events events;
  std::uint32_t options = 0;
  std::vector<std::uint32_t> optionWrites;
  bool active = false;
  std::optional<std::string> frontmost;
  bool onActiveSpace = true;

  struct Timer {
    double seconds;
    std::function<void()> job;
    std::shared_ptr<bool> cancelled;
  };
  std::vector<Timer> timers;

  // Timers scheduled and not cancelled.
  int pendingTimers() const {
    int count = 0;
    for (const auto& timer : timers) count += *timer.cancelled ? 0 : 1;
    return count;
  }
  // Runs every pending timer once, as if its delay had passed.
  void fireTimers() {
    auto due = std::move(timers);
    timers.clear();
    for (auto& timer : due) {
      if (!*timer.cancelled) timer.job();
    }
  }
};

class FakePresentationPort final : public PresentationPort {
 public:
  explicit FakePresentationPort(std::shared_ptr<FakeDesktop> desktop) : desktop_(std::move(desktop)) {}

  void watch(Events events) override { desktop_->events = std::move(events); }
  std::uint32_t presentationOptions() const override { return desktop_->options; }
  void setPresentationOptions(std::uint32_t options) override {
    desktop_->options = options;
    desktop_->optionWrites.push_back(options);
  }
  bool applicationIsActive() const override { return desktop_->active; }
  std::optional<std::string> frontmostApplicationName() const override { return desktop_->frontmost; }
  bool isOnActiveSpace(MonitorDisplayWindow&) const override { return desktop_->onActiveSpace; }
  std::function<void()> after(double seconds, std::function<void()> job) override {
    auto cancelled = std::make_shared<bool>(false);
    desktop_->timers.push_back({seconds, std::move(job), cancelled});
    return [cancelled] { *cancelled = true; };
  }

 private:
  std::shared_ptr<FakeDesktop> desktop_;
};

}  // namespace olvani::testing
