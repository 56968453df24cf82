/*
 * Holds a handed-over update until it may be installed. updateWaiting stores the install function,
 * then a repeating timer and one queued job both lead to installIfQuiet, which checks the spacing
 * and the picture. Both hold only weak references, so a late call does nothing once the object is
 * gone.
 */
#include "shared/shell/Updates.h"

#include <QTimer>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/foundation/TextLookup.h"

namespace olvani {

bool UpdateTiming::mayInstall(bool inUse, std::optional<double> idleSeconds) {
  // In use, an unknown idle time refuses; exactly 1800 seconds passes.
  if (!inUse) return true;
  return idleSeconds && *idleSeconds >= quietAfter;
}

Updates::RepeatingTimer Updates::mainTimer() {
  return [](std::chrono::milliseconds interval, std::function<void()> tick) -> std::shared_ptr<void> {
    auto timer = std::make_shared<QTimer>();
    timer->setInterval(interval);
    QObject::connect(timer.get(), &QTimer::timeout, std::move(tick));
    timer->start();
    return timer;
  };
}

std::shared_ptr<Updates> Updates::create(std::function<bool()> pictureShowing, std::unique_ptr<UpdateProvider> provider,
                                         platform::UptimeSource uptime, RepeatingTimer timer) {
  std::shared_ptr<Updates> updates(
      new Updates(std::move(pictureShowing), std::move(provider), std::move(uptime), std::move(timer)));
  if (updates->provider_) {
    updates->checkItem_ = std::make_unique<QAction>(QString::fromStdString(L("Check for Updates…")));
    UpdateProvider* provider = updates->provider_.get();
    QObject::connect(updates->checkItem_.get(), &QAction::triggered, [provider] { provider->checkForUpdates(); });
    // Started here, not in the constructor: the provider needs the shared pointer, and
    // weak_from_this works only once one owns the object.
    updates->provider_->start(updates);
  }
  return updates;
}

Updates::Updates(std::function<bool()> pictureShowing, std::unique_ptr<UpdateProvider> provider,
                 platform::UptimeSource uptime, RepeatingTimer timer)
    : pictureShowing_(std::move(pictureShowing)),
      provider_(std::move(provider)),
      uptime_(std::move(uptime)),
      makeTimer_(std::move(timer)) {}

Updates::~Updates() = default;

std::vector<QAction*> Updates::menuItems() const {
  if (!checkItem_) return {};
  return {checkItem_.get()};
}

bool Updates::updateWaiting(std::function<void()> install) {
  install_ = std::move(install);
  std::weak_ptr<Updates> weak = weak_from_this();
  timer_.reset();
  timer_ = makeTimer_(retryInterval, [weak] {
    if (auto self = weak.lock()) self->installIfQuiet();
  });
  platform::DispatchQueue::main()->async([weak] {
    if (auto self = weak.lock()) self->installIfQuiet();
  });
  return true;
}

void Updates::installIfQuiet() {
  if (!install_) return;
  // After an attempt at 1000 s, a tick at 1299 s is refused and one at 1300 s passes.
  const std::uint64_t now = uptime_();
  // Monotonic time: setting the wall clock back cannot hold the next attempt off.
  if (lastTry_ && now - *lastTry_ < static_cast<std::uint64_t>(std::chrono::nanoseconds(spacing).count())) return;
  // Refusing here leaves lastTry_ alone, so the next tick may install without waiting out the
  // spacing.
  if (pictureShowing_()) return;
  lastTry_ = now;
  // The function stays: when the process is still running afterwards, the next attempt comes
  // at the earliest one spacing later.
  auto install = install_;
  // Running the copy lets an install call updateWaiting, which replaces install_, without
  // destroying the function being executed.
  install();
}

}  // namespace olvani
