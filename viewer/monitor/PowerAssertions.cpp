/*
 * Combines several desktop services into numbered holds, because a desktop may offer only some of
 * them. Each prevent call tries its services in turn, gathers what they granted in a Hold and
 * stores it under a new number if at least one part succeeded. Release looks the number up and
 * undoes exactly the parts recorded there; the destructor does so for what is left. The D-Bus
 * calls block, so a call that tries several services can wait for several timeouts in a row.
 */
#include "viewer/monitor/PowerAssertions.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QGuiApplication>

namespace olvani {

namespace {

const QString screenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString screenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");

// The portal's inhibit flags.
constexpr std::uint32_t portalSuspend = 4;
constexpr std::uint32_t portalIdle = 8;

QString applicationName() {
  QString name = QCoreApplication::applicationName();
  return name.isEmpty() ? QStringLiteral("Olvani") : name;
}

// Returns 0 only for a real method reply. A message that is neither a reply nor carries an error
// kind would convert to 0 as well, so it is reported as Other and cannot pass for success.
std::int32_t errorCode(const QDBusMessage& reply) {
  if (reply.type() == QDBusMessage::ReplyMessage) return 0;
  QDBusError error(reply);
  int kind = static_cast<int>(error.type());
  return kind != 0 ? kind : static_cast<int>(QDBusError::Other);
}

}  // namespace

std::shared_ptr<PowerAssertions> PowerAssertions::system() {
  return std::make_shared<PowerAssertions>(QDBusConnection::systemBus(), QDBusConnection::sessionBus(),
                                           std::make_shared<X11Dpms>());
}

PowerAssertions::PowerAssertions(QDBusConnection systemBus, QDBusConnection sessionBus, std::shared_ptr<X11Dpms> dpms)
    : systemBus_(std::move(systemBus)), sessionBus_(std::move(sessionBus)), dpms_(std::move(dpms)) {}

// Each release erases its entry before anything else, so the map shrinks at every turn and the
// loop ends.
PowerAssertions::~PowerAssertions() {
  while (!holds_.empty()) release(holds_.begin()->first);
}

PowerAssertions::Result PowerAssertions::keep(Hold hold) {
  // Numbers run on and skip 0, which means "nothing held".
  if (++lastId_ == 0) ++lastId_;
  // After 4294967295 the counter wraps to 0 and is stepped once more, so the next number is 1.
  holds_.emplace(lastId_, std::move(hold));
  return {lastId_, 0};
}

std::optional<QString> PowerAssertions::portalInhibit(std::uint32_t flags, const std::string& reason) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(portalService, QStringLiteral("/org/freedesktop/portal/desktop"),
                                     QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
  QVariantMap options{{QStringLiteral("reason"), QString::fromStdString(reason)}};
  call << QString() << flags << options;
  QDBusMessage reply = sessionBus_.call(call, QDBus::Block, callTimeoutMilliseconds);
  if (errorCode(reply) != 0) return std::nullopt;
  // A reply without an object path yields an empty one here, which counts as a refusal. A path
  // that is returned must be kept, since release() calls Close on it to end the inhibit.
  auto request = reply.arguments().value(0).value<QDBusObjectPath>().path();
  if (request.isEmpty()) return std::nullopt;
  return request;
}

PowerAssertions::Result PowerAssertions::preventIdleSleep(const std::string& reason) {
  Hold hold;
  std::int32_t code = 0;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  call << QStringLiteral("idle") << applicationName() << QString::fromStdString(reason) << QStringLiteral("block");
  QDBusMessage reply = systemBus_.call(call, QDBus::Block, callTimeoutMilliseconds);
  code = errorCode(reply);
  if (code == 0) {
    auto descriptor = reply.arguments().value(0).value<QDBusUnixFileDescriptor>();
    // The lock lasts as long as this descriptor stays open; the wrapper's own copy closes with it.
    if (!descriptor.isValid()) {
      code = QDBusError::InvalidSignature;
    } else if ((hold.inhibitorLock = fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0)) < 0) {
      code = QDBusError::Failed;
    }
  }
  // The portal is asked even when logind granted its lock, so both parts can be held together.
  hold.portalRequest = portalInhibit(portalSuspend, reason);
  // A negative lock comes with a nonzero code on each path above, so a failure never reports 0. If
  // only the portal granted its part, logind's error is dropped and the hold counts as a success.
  if (hold.inhibitorLock < 0 && !hold.portalRequest) return {0, code};
  return keep(std::move(hold));
}

PowerAssertions::Result PowerAssertions::preventDisplaySleep(const std::string& reason) {
  Hold hold;
  QDBusMessage call = QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService,
                                                     QStringLiteral("Inhibit"));
  call << applicationName() << QString::fromStdString(reason);
  QDBusMessage reply = sessionBus_.call(call, QDBus::Block, callTimeoutMilliseconds);
  std::int32_t code = errorCode(reply);
  if (code == 0) {
    bool ok = false;
    std::uint32_t cookie = reply.arguments().value(0).toUInt(&ok);
    if (ok) {
      // Stored as an optional, so a cookie of 0 is still recognised as a granted inhibit and gets
      // its UnInhibit.
      hold.saverCookie = cookie;
    } else {
      code = QDBusError::InvalidSignature;
    }
  }
  hold.screenSaverSuspended = dpms_->suspendScreenSaver(true) == 0;
  // Both bits are sent in one request, 8 | 4 = 12, so one Close later ends both.
  hold.portalRequest = portalInhibit(portalIdle | portalSuspend, reason);
  if (!hold.saverCookie && !hold.screenSaverSuspended && !hold.portalRequest) return {0, code};
  return keep(std::move(hold));
}

PowerAssertions::Result PowerAssertions::declareUserActivity(const std::string&) {
  // The two wake calls both run whatever the other returns, since either may be the one that works
  // on this desktop.
  int x11 = dpms_->forceOn();
  QDBusMessage call = QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService,
                                                     QStringLiteral("SimulateUserActivity"));
  std::int32_t saver = errorCode(sessionBus_.call(call, QDBus::Block, callTimeoutMilliseconds));
  // The empty hold has nothing to undo, but its number still counts in held() until it is
  // released.
  if (x11 == 0 || saver == 0) return keep(Hold{});
  // Without an X server the screen saver's answer is the one that tells.
  return {0, x11 == X11Dpms::noDisplay ? saver : x11};
}

void PowerAssertions::release(std::uint32_t id) {
  auto found = holds_.find(id);
  if (found == holds_.end()) return;
  Hold hold = std::move(found->second);
  // The entry leaves the map before the parts are undone, so releasing the same number again finds
  // nothing and cannot close a descriptor twice.
  holds_.erase(found);
  if (hold.inhibitorLock >= 0) close(hold.inhibitorLock);
  if (hold.saverCookie) {
    QDBusMessage call = QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService,
                                                       QStringLiteral("UnInhibit"));
    call << *hold.saverCookie;
    sessionBus_.call(call, QDBus::Block, callTimeoutMilliseconds);
  }
  if (hold.screenSaverSuspended) dpms_->suspendScreenSaver(false);
  if (hold.portalRequest) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        portalService, *hold.portalRequest, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Close"));
    sessionBus_.call(call, QDBus::Block, callTimeoutMilliseconds);
  }
}

}  // namespace olvani
