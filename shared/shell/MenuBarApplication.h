// The shell of a tray application. The application builds one from a handful of values and
// callbacks and launches it once its event loop can run; the shell then owns everything the
// user sees of the application outside its content: the tray icon with its status menu, the
// application's shortcuts, the controls window (whose content the application supplies),
// launch at login, the offer to move out of a mounted image, and the quit that lets the
// application stop its service before the process ends.
//
// The shell knows nothing of displays or connections: every such action is a callback. Main
// thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/shell/LoginLaunch.h"
#include "shared/shell/ShellAlert.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace olvani {

namespace platform {
class AppBundle;
class Defaults;
}  // namespace platform

class MenuBarApplication : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // The application's name: the controls window's title, the tray tool tip, "Quit %@".
    std::string title;
    // The theme icon used when the bundle has no "StatusMark.png".
    std::string symbol;
    // Makes the controls window's content; called at most once in the shell's life.
    std::function<QWidget*()> makeContent;
    // Called once at the end of launch.
    std::function<void()> start;
    // Called on the first quit request; the application calls the completion once its service
    // has stopped.
    std::function<void(std::function<void()> completion)> stop;
    // The current status line, read each time the status menu opens.
    std::function<std::string()> status;
    // Chooses "Pause Connection" (true) or "Resume Connection" (false) without connectionTitle.
    std::function<bool()> automatic;
    std::function<void()> toggleConnection;
    std::function<void()> refresh;
    std::optional<std::string> connectionTitle;
    // Whether the controls may open by themselves at the first launch.
    bool showControlsAtLaunch = false;
    // Run when the application is opened again; absent shows the controls.
    std::function<void()> reopen;
    // Told true whenever the controls are brought forward, false when hidden or closed.
    std::function<void(bool)> controlsVisibility;
    // When it answers true (and showControlsAtLaunch is set) the controls open at every launch.
    std::function<bool()> controlsAtLaunch;
    // Further status-menu items, in order, owned by the application.
    std::vector<QAction*> extraItems;
  };

  // What the shell reads from and does to the system; tests replace parts of it.
  struct System {
    platform::Defaults* defaults = nullptr;
    const platform::AppBundle* bundle = nullptr;
    std::shared_ptr<LoginLaunch> login;
    AlertPresenter alert;
    // Whether a tray host shows the icon.
    std::function<bool()> trayAvailable;
    // The offer to move out of a mounted image; true when the process is to end.
    std::function<bool(const std::string& title)> offerMove;
    // How long a quit waits for the service to stop before it ends the process anyway.
    std::chrono::milliseconds quitPatience{5000};
    // Ends the event loop; forced when the service never reported that it stopped.
    std::function<void(bool forced)> terminate;

    static System live();
  };

  // User-defaults keys.
  static constexpr const char* loginEnabledKey = "launchAtLoginEnabled";
  static constexpr const char* openedControlsKey = "hasOpenedMenuBarControls";

  explicit MenuBarApplication(Options options, System system = System::live(), QObject* parent = nullptr);
  ~MenuBarApplication() override;

  // The launch sequence. Answers false when the process is to end at once with status 0 (the
  // application moved itself); nothing else has been set up then.
  bool launch();

  // Creates the controls window on first use and brings it forward.
  void showControls();
  // Hides the controls window, if it exists, and reports it hidden.
  void hideControls();
  // Refreshes the status menu's status line, connection title and check mark.
  void menuWillOpen();
  void toggleAutomatic();
  void refreshConnection();
  void toggleLogin();
  // Any quit request: the menu items, the shortcut, a termination signal, the session's end.
  // The first one stops the service and ends the event loop when it has stopped (or when it
  // has not after quitPatience); later ones change nothing.
  void quit();
  // The application was opened again.
  void reopen();

  bool terminating() const { return terminating_; }
  // Whether the quit ended the process without the service's word that it had stopped.
  bool quitForced() const { return quitForced_; }

  // What tests and the application look at.
  QMenu* statusMenu() const { return statusMenu_.get(); }
  QMenu* applicationMenu() const { return applicationMenu_.get(); }
  QSystemTrayIcon* trayIcon() const { return trayIcon_.get(); }
  QWidget* controlsWindow() const { return controls_.data(); }
  QAction* statusLine() const { return statusLine_; }
  QAction* connectionItem() const { return connectionItem_; }
  QAction* loginItem() const { return loginItem_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool loginEnabled() const;
  void buildStatusMenu();
  void buildApplicationMenu();
  void installIcon();
  void finishQuit(bool forced);

  Options options_;
  System system_;
  std::unique_ptr<QMenu> statusMenu_;
  std::unique_ptr<QMenu> applicationMenu_;
  std::unique_ptr<QSystemTrayIcon> trayIcon_;
  QPointer<QWidget> controls_;
  QAction* statusLine_ = nullptr;
  QAction* connectionItem_ = nullptr;
  QAction* loginItem_ = nullptr;
  bool terminating_ = false;
  bool quitFinished_ = false;
  bool quitForced_ = false;
};

}  // namespace olvani
