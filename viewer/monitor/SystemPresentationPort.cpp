// The presentation's port on this desktop: Qt for the application's state, the focus window and
// the screens; the X11 root window for the active window and the current virtual desktop, which
// a window manager publishes (without one, those two never change).
#include <unistd.h>

#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <QSocketNotifier>
#include <cstdlib>

#include "platform/dispatch/DispatchQueue.h"
#include "viewer/monitor/MonitorDisplayWindow.h"
#include "viewer/monitor/PresentationPort.h"
#include "viewer/monitor/X11Connection.h"

namespace olvani {

namespace {

// The value a window manager puts in _NET_WM_DESKTOP for a window shown on every desktop.
constexpr std::uint32_t allDesktops = 0xFFFFFFFF;

// Uses two X connections: queries_ for blocking property reads and watcher_ for change events.
// Either may be null without a reachable X server; the Qt signals still work then, while the X
// answers fall back to "unknown" or "on the active space". The Qt connections go through context_,
// so none of the lambdas can run once the port's members are gone.
class SystemPresentationPort final : public PresentationPort {
 public:
  SystemPresentationPort() : queries_(X11Connection::open()) {}

  void watch(Events events) override {
    // The callbacks are stored before anything is connected, so the first signal already finds
    // them. Each is checked before its call, so an event may be left unset.
    events_ = std::move(events);
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    // Seeds the comparison below so that only real changes are reported. Qt has several states
    // that are not active: going from inactive to hidden changes the state but not this flag, and
    // resignedActive is not called a second time.
    wasActive_ = app->applicationState() == Qt::ApplicationActive;
    QObject::connect(app, &QGuiApplication::applicationStateChanged, &context_, [this](Qt::ApplicationState state) {
      bool active = state == Qt::ApplicationActive;
      if (active == wasActive_) return;
      wasActive_ = active;
      if (active && events_.becameActive) events_.becameActive();
      if (!active && events_.resignedActive) events_.resignedActive();
    });
    // A null focus window only says the application lost the focus, which the state tells.
    QObject::connect(app, &QGuiApplication::focusWindowChanged, &context_, [this](QWindow* window) {
      if (window && events_.keyWindowChanged) events_.keyWindowChanged(window);
    });
    // Screens present now give no screenAdded signal, so their geometry is followed here; later
    // ones are followed as they appear.
    for (QScreen* screen : QGuiApplication::screens()) followScreen(screen);
    QObject::connect(app, &QGuiApplication::screenAdded, &context_, [this](QScreen* screen) {
      followScreen(screen);
      screensChanged();
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, &context_, [this](QScreen*) { screensChanged(); });
    QObject::connect(app, &QGuiApplication::primaryScreenChanged, &context_, [this](QScreen*) { screensChanged(); });
    watchRootWindow();
  }

  std::uint32_t presentationOptions() const override { return options_; }
  // Panels and docks give way to the covering window itself (it asks for the full screen and to
  // stay above, see MonitorDisplayWindow::setLevel), so the options are only kept.
  void setPresentationOptions(std::uint32_t options) override { options_ = options; }

  bool applicationIsActive() const override { return QGuiApplication::applicationState() == Qt::ApplicationActive; }

  std::optional<std::string> frontmostApplicationName() const override {
    if (!queries_) return std::nullopt;
    auto active = queries_->cardinal(queries_->root(), queries_->atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!active || *active == XCB_WINDOW_NONE) return std::nullopt;
    X11WindowOwner owner = windowOwner(*queries_, *active);
    // This process is recognised by its process id and answers with Qt's display name. Others
    // answer with the window's class name, then the program name, and with nothing if both are
    // empty.
    if (owner.pid && *owner.pid == static_cast<std::uint32_t>(getpid())) {
      return QGuiApplication::applicationDisplayName().toStdString();
    }
    if (!owner.name.empty()) return owner.name;
    if (!owner.program.empty()) return owner.program;
    return std::nullopt;
  }

  bool isOnActiveSpace(MonitorDisplayWindow& window) const override {
    // Without a platform handle there is no X window to ask about, and winId() would create one as
    // a side effect of this question.
    if (!queries_ || !window.handle()) return true;
    auto current = queries_->cardinal(queries_->root(), queries_->atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
    auto desktop = queries_->cardinal(static_cast<xcb_window_t>(window.winId()), queries_->atom("_NET_WM_DESKTOP"),
                                      XCB_ATOM_CARDINAL);
    // Anything unknown counts as visible. With current desktop 0, a window on desktop 1 gives
    // false, while one marked for all desktops or without the property gives true.
    if (!current || !desktop || *desktop == allDesktops) return true;
    return *current == *desktop;
  }

  std::function<void()> after(double seconds, std::function<void()> job) override {
    // Cancelling does not take the job out of the queue; it sets this shared flag, which the
    // queued closure checks when its time comes. The closure and the returned function both own
    // the flag, so cancelling after the job ran, or after the port is gone, is harmless.
    auto cancelled = std::make_shared<bool>(false);
    // The delay is converted to whole nanoseconds: 0.5 seconds becomes 500000000.
    platform::DispatchQueue::main()->asyncAfter(std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)),
                                                [cancelled, job = std::move(job)] {
                                                  if (!*cancelled) job();
                                                });
    return [cancelled] { *cancelled = true; };
  }

 private:
  void screensChanged() {
    if (events_.screensChanged) events_.screensChanged();
  }

  void followScreen(QScreen* screen) {
    QObject::connect(screen, &QScreen::geometryChanged, &context_, [this](const QRect&) { screensChanged(); });
  }

  // Property changes of the root window arrive on a connection of their own, so the queries'
  // round trips never swallow them.
  void watchRootWindow() {
    watcher_ = X11Connection::open();
    if (!watcher_) return;
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    // Event masks are kept per client, so choosing one here does not disturb what the window
    // manager or queries_ selected on the root window.
    xcb_change_window_attributes(watcher_->get(), watcher_->root(), XCB_CW_EVENT_MASK, mask);
    activeWindowAtom_ = watcher_->atom("_NET_ACTIVE_WINDOW");
    currentDesktopAtom_ = watcher_->atom("_NET_CURRENT_DESKTOP");
    // Requests wait in xcb's buffer until sent, and after this point the connection is only read
    // from.
    xcb_flush(watcher_->get());
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(watcher_->get()), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &context_, [this] { readRootEvents(); });
  }

  void readRootEvents() {
    // The notifier reports bytes on the socket, not events already read into xcb's queue. One
    // wake-up can bring several events, so the queue is drained; one left behind would wait until
    // more data arrived.
    while (xcb_generic_event_t* event = xcb_poll_for_event(watcher_->get())) {
      // The top bit marks events sent by another client; masking it off leaves the event's type.
      if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
        auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (change->window == watcher_->root() && change->atom == activeWindowAtom_) activeWindowChanged();
        if (change->window == watcher_->root() && change->atom == currentDesktopAtom_ && events_.activeSpaceChanged) {
          events_.activeSpaceChanged();
        }
      }
      // xcb hands over each event as malloc'd memory that the caller must free.
      std::free(event);
    }
    // A broken connection can leave its socket readable for good, which would wake the notifier
    // again and again.
    if (xcb_connection_has_error(watcher_->get())) notifier_->setEnabled(false);
  }

  void activeWindowChanged() {
    if (!queries_ || !events_.applicationActivated) return;
    // The event says only that the property changed, so the new value is read through queries_. No
    // active window, as when the focus falls on the bare desktop, is not reported as an
    // activation.
    auto active = queries_->cardinal(queries_->root(), queries_->atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!active || *active == XCB_WINDOW_NONE) return;
    X11WindowOwner owner = windowOwner(*queries_, *active);
    Activation activation;
    activation.ownProcess = owner.pid && *owner.pid == static_cast<std::uint32_t>(getpid());
    activation.name = owner.name;
    activation.identifier = owner.program;
    events_.applicationActivated(activation);
  }

  Events events_;
  QObject context_;  // ends every Qt connection with the port
  bool wasActive_ = false;
  std::uint32_t options_ = 0;
  std::unique_ptr<X11Connection> queries_;
  std::unique_ptr<X11Connection> watcher_;
  // Declared after watcher_ so that it is destroyed first, while the descriptor it watches is
  // still open.
  std::unique_ptr<QSocketNotifier> notifier_;
  xcb_atom_t activeWindowAtom_ = XCB_ATOM_NONE;
  xcb_atom_t currentDesktopAtom_ = XCB_ATOM_NONE;
};

}  // namespace

std::unique_ptr<PresentationPort> PresentationPort::system() {
  return std::make_unique<SystemPresentationPort>();
}

}  // namespace olvani
