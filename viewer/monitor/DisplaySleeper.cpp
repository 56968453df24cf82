#include "viewer/monitor/DisplaySleeper.h"

#include "platform/dispatch/DispatchQueue.h"

namespace olvani {

namespace {

class DpmsDisplaySleeper final : public DisplaySleeper {
 public:
  explicit DpmsDisplaySleeper(std::shared_ptr<X11Dpms> dpms)
      : dpms_(std::move(dpms)), queue_(platform::DispatchQueue::create("olvani.monitor.display")) {}

  std::optional<std::string> start(std::function<void(int)> finished) override {
    if (!dpms_->hasDisplay()) return "no X11 display to put to sleep";
    // A slow or stuck X server must not hold up the main thread. A wake or a stop that comes
    // before the request goes out cancels it.
    queue_->async([dpms = dpms_, asked = dpms_->wakes(), finished = std::move(finished)] {
      int status = dpms->forceOff(asked);
      platform::DispatchQueue::main()->async([finished, status] { finished(status); });
    });
    return std::nullopt;
  }

  // Switching the displays off is one request; there is nothing to cut short.
  void terminate() override {}
  void restore() override { dpms_->restore(); }

 private:
  std::shared_ptr<X11Dpms> dpms_;
  std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace

std::shared_ptr<DisplaySleeper> DisplaySleeper::dpms(std::shared_ptr<X11Dpms> dpms) {
  return std::make_shared<DpmsDisplaySleeper>(std::move(dpms));
}

}  // namespace olvani
