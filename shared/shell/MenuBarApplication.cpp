#include "shared/shell/MenuBarApplication.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

#include "platform/bundle/AppBundle.h"
#include "platform/settings/Defaults.h"
#include "shared/foundation/CorvelError.h"
#include "shared/foundation/TextLookup.h"
#include "shared/shell/InstallLocation.h"
#include "shared/shell/StatusLine.h"

namespace olvani {

namespace {

// A menu shows "&" as the mark of the next letter's shortcut; texts show it as itself.
QString menuText(const std::string& text) {
  return QString::fromStdString(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

// A plain display outline, for a desktop that knows neither the bundle's mark nor the symbol.
QIcon drawnDisplayIcon() {
  QPixmap pixmap(40, 40);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::black, 3));
  painter.drawRoundedRect(QRectF(4.5, 7.5, 31, 21), 3, 3);
  painter.drawLine(QPointF(20, 29), QPointF(20, 34));
  painter.drawLine(QPointF(13, 34.5), QPointF(27, 34.5));
  painter.end();
  pixmap.setDevicePixelRatio(2);
  return QIcon(pixmap);
}

}  // namespace

MenuBarApplication::System MenuBarApplication::System::live() {
  System system;
  system.defaults = &platform::Defaults::standard();
  system.bundle = &platform::AppBundle::main();
  system.login = std::make_shared<LoginLaunch>(platform::AppBundle::main());
  system.alert = qtAlertPresenter();
  system.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  system.offerMove = [](const std::string& title) { return InstallLocation::offerMove(title); };
  system.terminate = [](bool forced) {
    if (forced) std::fprintf(stderr, "The service did not stop in time; quitting anyway.\n");
    QCoreApplication::exit(0);
  };
  return system;
}

MenuBarApplication::MenuBarApplication(Options options, System system, QObject* parent)
    : QObject(parent), options_(std::move(options)), system_(std::move(system)) {
  statusMenu_ = std::make_unique<QMenu>();
  applicationMenu_ = std::make_unique<QMenu>(QString::fromStdString(options_.title));
  statusLine_ = new QAction(menuText(L("Starting…")), statusMenu_.get());
  connectionItem_ = new QAction(menuText(L("Disconnect")), statusMenu_.get());
  loginItem_ = new QAction(menuText(L("Launch at Login")), statusMenu_.get());
  loginItem_->setCheckable(true);
  // Sees the controls window's close and, once launched, every key of the application's windows.
  qApp->installEventFilter(this);
}

MenuBarApplication::~MenuBarApplication() {
  qApp->removeEventFilter(this);
  delete controls_.data();
}

bool MenuBarApplication::loginEnabled() const {
  // An absent key, or one that holds no Boolean, means wanted, except for a bundle inside a
  // build tree: a development run stays out of the developer's own logins until asked.
  return system_.defaults->boolValue(loginEnabledKey).value_or(!system_.login->insideBuildTree());
}

bool MenuBarApplication::launch() {
  // A tray application has no window of its own in the task list to begin with: nothing to set.
  if (system_.offerMove && system_.offerMove(options_.title)) return false;

  buildStatusMenu();
  trayIcon_ = std::make_unique<QSystemTrayIcon>();
  installIcon();
  trayIcon_->setContextMenu(statusMenu_.get());
  // A click on the icon opens the menu as well, where the tray host leaves clicks to us.
  connect(trayIcon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) statusMenu_->popup(QCursor::pos());
  });
  trayIcon_->show();

  buildApplicationMenu();
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { quit(); });

  // A development run with no wish of its own leaves the entry alone: the entry under the same
  // label may be an installed copy's.
  if (system_.defaults->boolValue(loginEnabledKey) || !system_.login->insideBuildTree()) {
    try {
      system_.login->setEnabled(loginEnabled());
    } catch (const std::exception&) {
      // Shown only when the user toggles the item.
    }
  }

  if (options_.start) options_.start();

  // The first-launch rule.
  bool always = false;
  if (options_.controlsAtLaunch) always = options_.controlsAtLaunch();
  if (options_.showControlsAtLaunch && (always || !system_.defaults->boolValue(openedControlsKey).value_or(false))) {
    showControls();
    system_.defaults->setBool(openedControlsKey, true);
  }
  // Without a tray host the menu cannot be reached: the controls are the way in.
  if (!system_.trayAvailable() && !(controls_ && controls_->isVisible())) showControls();
  return true;
}

void MenuBarApplication::installIcon() {
  QIcon icon;
  if (auto file = system_.bundle ? system_.bundle->resource("StatusMark.png") : std::nullopt) {
    QImage image(QString::fromStdString(file->string()));
    if (!image.isNull()) {
      // 20 x 20 points, drawn from however many pixels the file has.
      QPixmap pixmap = QPixmap::fromImage(image);
      pixmap.setDevicePixelRatio(image.width() / 20.0);
      icon = QIcon(pixmap);
      // A mask: the tray may tint it to its own colours.
      icon.setIsMask(true);
    }
  }
  if (icon.isNull()) icon = QIcon::fromTheme(QString::fromStdString(options_.symbol), drawnDisplayIcon());
  trayIcon_->setIcon(icon);
  trayIcon_->setToolTip(QString::fromStdString(options_.title));
}

void MenuBarApplication::buildStatusMenu() {
  QMenu* menu = statusMenu_.get();
  menu->setToolTipsVisible(true);
  connect(menu, &QMenu::aboutToShow, this, &MenuBarApplication::menuWillOpen);
  statusLine_->setEnabled(false);
  menu->addAction(statusLine_);
  menu->addSeparator();
  menu->addAction(menuText(L("Open Controls…")), this, &MenuBarApplication::showControls);
  connect(connectionItem_, &QAction::triggered, this, &MenuBarApplication::toggleAutomatic);
  menu->addAction(connectionItem_);
  menu->addAction(menuText(L("Refresh Cable Connection")), this, &MenuBarApplication::refreshConnection);
  menu->addSeparator();
  for (QAction* item : options_.extraItems) menu->addAction(item);
  connect(loginItem_, &QAction::triggered, this, &MenuBarApplication::toggleLogin);
  menu->addAction(loginItem_);
  QAction* quitItem = menu->addAction(menuText(L("Quit %@", options_.title)), this, &MenuBarApplication::quit);
  quitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

void MenuBarApplication::buildApplicationMenu() {
  // The application's shortcuts. There is no menu bar to carry them, so the shell watches the
  // keys of every window of the application (eventFilter). Copy, paste and select all are the
  // text fields' own keys here.
  QMenu* menu = applicationMenu_.get();
  QAction* open = menu->addAction(menuText(L("Open Controls…")), this, &MenuBarApplication::showControls);
  open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  QAction* quitItem = menu->addAction(menuText(L("Quit %@", options_.title)), this, &MenuBarApplication::quit);
  quitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

bool MenuBarApplication::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close && watched == controls_.data()) {
    if (options_.controlsVisibility) options_.controlsVisibility(false);
    return false;
  }
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->isAutoRepeat()) return false;
    const QKeySequence pressed(key->keyCombination());
    for (QAction* action : applicationMenu_->actions()) {
      if (!action->shortcut().isEmpty() && action->shortcut() == pressed) {
        action->trigger();
        return true;
      }
    }
  }
  return false;
}

void MenuBarApplication::showControls() {
  if (!controls_) {
    auto* window =
        new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window->setWindowTitle(QString::fromStdString(options_.title));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The content's own size, neither resizable nor minimisable.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    if (QWidget* content = options_.makeContent ? options_.makeContent() : nullptr) layout->addWidget(content);
    window->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      window->move(screen->availableGeometry().center() - window->rect().center());
    }
    controls_ = window;
  }
  if (options_.controlsVisibility) options_.controlsVisibility(true);
  if (controls_->isMinimized()) controls_->showNormal();
  controls_->show();
  controls_->raise();
  controls_->activateWindow();
}

void MenuBarApplication::hideControls() {
  if (controls_) controls_->hide();
  if (options_.controlsVisibility) options_.controlsVisibility(false);
}

void MenuBarApplication::menuWillOpen() {
  const std::string status = options_.status ? options_.status() : std::string();
  statusLine_->setText(menuText(StatusLine::title(status)));
  statusLine_->setToolTip(QString::fromStdString(status));
  if (options_.connectionTitle) {
    connectionItem_->setText(menuText(*options_.connectionTitle));
  } else {
    const bool automatic = options_.automatic && options_.automatic();
    connectionItem_->setText(menuText(automatic ? L("Pause Connection") : L("Resume Connection")));
  }
  loginItem_->setChecked(loginEnabled());
}

void MenuBarApplication::toggleAutomatic() {
  if (options_.toggleConnection) options_.toggleConnection();
}

void MenuBarApplication::refreshConnection() {
  if (options_.refresh) options_.refresh();
}

void MenuBarApplication::toggleLogin() {
  const bool wanted = !loginEnabled();
  std::string failure;
  try {
    system_.login->setEnabled(wanted);
    system_.defaults->setBool(loginEnabledKey, wanted);
    loginItem_->setChecked(wanted);
    return;
  } catch (const CorvelError& error) {
    failure = error.message();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // The stored wish keeps its value, so the check mark stays as it was.
  loginItem_->setChecked(!wanted);
  system_.alert(ShellAlert{L("Could not update Launch at Login"), failure, {}});
}

void MenuBarApplication::quit() {
  if (terminating_) return;
  terminating_ = true;
  QTimer::singleShot(system_.quitPatience, this, [this] { finishQuit(true); });
  if (!options_.stop) {
    finishQuit(false);
    return;
  }
  QPointer<MenuBarApplication> self(this);
  options_.stop([self] {
    // The service reports from the main thread; a report from elsewhere is carried there.
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
      if (self) self->finishQuit(false);
      return;
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self] {
          if (self) self->finishQuit(false);
        },
        Qt::QueuedConnection);
  });
}

void MenuBarApplication::finishQuit(bool forced) {
  if (quitFinished_) return;
  quitFinished_ = true;
  quitForced_ = forced;
  system_.terminate(forced);
}

void MenuBarApplication::reopen() {
  if (options_.reopen) {
    options_.reopen();
  } else {
    showControls();
  }
}

}  // namespace olvani
