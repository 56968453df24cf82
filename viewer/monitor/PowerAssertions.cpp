#include "viewer/monitor/PowerAssertions.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QGuiApplication>

namespace olvani {

namespace {

const QString screenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString screenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

QString applicationName() {
  QString name = QCoreApplication::applicationName();
  return name.isEmpty() ? QStringLiteral("Olvani") : name;
}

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

PowerAssertions::~PowerAssertions() {
  while (!holds_.empty()) release(holds_.begin()->first);
}

PowerAssertions::Result PowerAssertions::keep(Hold hold) {
  // Numbers run on and skip 0, which means "nothing held".
  if (++lastId_ == 0) ++lastId_;
  holds_.emplace(lastId_, hold);
  return {lastId_, 0};
}

PowerAssertions::Result PowerAssertions::preventIdleSleep(const std::string& reason) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  call << QStringLiteral("idle") << applicationName() << QString::fromStdString(reason) << QStringLiteral("block");
  QDBusMessage reply = systemBus_.call(call, QDBus::Block, callTimeoutMilliseconds);
  if (std::int32_t code = errorCode(reply)) return {0, code};
  auto descriptor = reply.arguments().value(0).value<QDBusUnixFileDescriptor>();
  if (!descriptor.isValid()) return {0, static_cast<std::int32_t>(QDBusError::InvalidSignature)};
  // The lock lasts as long as this descriptor stays open; the wrapper's own copy closes with it.
  int kept = fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return {0, static_cast<std::int32_t>(QDBusError::Failed)};
  return keep(InhibitorLock{kept});
}

PowerAssertions::Result PowerAssertions::preventDisplaySleep(const std::string& reason) {
  QDBusMessage call = QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService,
                                                     QStringLiteral("Inhibit"));
  call << applicationName() << QString::fromStdString(reason);
  QDBusMessage reply = sessionBus_.call(call, QDBus::Block, callTimeoutMilliseconds);
  if (std::int32_t code = errorCode(reply)) return {0, code};
  bool ok = false;
  std::uint32_t cookie = reply.arguments().value(0).toUInt(&ok);
  if (!ok) return {0, static_cast<std::int32_t>(QDBusError::InvalidSignature)};
  return keep(ScreenSaverCookie{cookie});
}

PowerAssertions::Result PowerAssertions::declareUserActivity(const std::string&) {
  int x11 = dpms_->forceOn();
  QDBusMessage call = QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService,
                                                     QStringLiteral("SimulateUserActivity"));
  std::int32_t saver = errorCode(sessionBus_.call(call, QDBus::Block, callTimeoutMilliseconds));
  if (x11 == 0 || saver == 0) return keep(Activity{});
  // Without an X server the screen saver's answer is the one that tells.
  return {0, x11 == X11Dpms::noDisplay ? saver : x11};
}

void PowerAssertions::release(std::uint32_t id) {
  auto found = holds_.find(id);
  if (found == holds_.end()) return;
  Hold hold = found->second;
  holds_.erase(found);
  if (auto* lock = std::get_if<InhibitorLock>(&hold)) {
    close(lock->descriptor);
  } else if (auto* saver = std::get_if<ScreenSaverCookie>(&hold)) {
    QDBusMessage call = QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService,
                                                       QStringLiteral("UnInhibit"));
    call << saver->cookie;
    sessionBus_.call(call, QDBus::Block, callTimeoutMilliseconds);
  }
}

}  // namespace olvani
