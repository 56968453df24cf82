#include "platform/qt/QtMainQueue.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"

namespace olvani::platform {
namespace {

using Clock = MainQueue::Clock;

// Lives on the GUI thread as a child of the application. Wake-ups from other threads reach it
// as queued calls; the link is cut (under the lock) before it is destroyed, so a late wake-up
// from a queue thread during shutdown never touches a dead object.
class MainQueuePump : public QObject {
 public:
  struct Link {
    std::mutex lock;
    MainQueuePump* pump = nullptr;
  };

  explicit MainQueuePump(std::shared_ptr<Link> link) : QObject(QCoreApplication::instance()), link_(std::move(link)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { drain(); });
    std::lock_guard guard(link_->lock);
    link_->pump = this;
  }

  ~MainQueuePump() override {
    MainQueue::setWaker({});
    std::lock_guard guard(link_->lock);
    link_->pump = nullptr;
  }

  // From any thread.
  static void wake(const std::shared_ptr<Link>& link, Clock::time_point due) {
    std::lock_guard guard(link->lock);
    MainQueuePump* pump = link->pump;
    if (!pump) return;
    if (due <= Clock::now()) {
      // One posted drain covers every job submitted before it runs.
      if (pump->drainPosted_.exchange(true)) return;
      QMetaObject::invokeMethod(
          pump, [pump] { pump->drain(); }, Qt::QueuedConnection);
    } else {
      QMetaObject::invokeMethod(
          pump, [pump, due] { pump->armFor(due); }, Qt::QueuedConnection);
    }
  }

 private:
  void drain() {
    drainPosted_ = false;
    armFor(MainQueue::drainMain());
  }

  void armFor(Clock::time_point due) {
    if (due == Clock::time_point::max()) return;
    if (timer_.isActive() && armedFor_ <= due) return;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    armedFor_ = due;
    timer_.start(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
  }

  std::shared_ptr<Link> link_;
  QTimer timer_;
  Clock::time_point armedFor_{};
  std::atomic<bool> drainPosted_{false};
};

}  // namespace

void installQtMainQueue() {
  MainQueue::adoptCurrentThread();
  auto link = std::make_shared<MainQueuePump::Link>();
  auto* pump = new MainQueuePump(link);
  MainQueue::setWaker([link](Clock::time_point due) { MainQueuePump::wake(link, due); });
  // Jobs submitted before the hand-over.
  QMetaObject::invokeMethod(
      pump, [link] { MainQueuePump::wake(link, Clock::now()); }, Qt::QueuedConnection);
}

}  // namespace olvani::platform
