#include "shared/controls/DesktopAccessibility.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusReply>
#include <QSettings>
#include <QWidget>
#include <cstdlib>

namespace olvani {

namespace fs = std::filesystem;

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString gnomeAccessibility = QStringLiteral("org.gnome.desktop.a11y.interface");

// Calls to the portal are quick or not answered at all: the start does not wait long for one.
constexpr int portalPatienceMs = 1000;

// A value as the portal hands it: Read wraps it in one more variant than ReadOne does.
QVariant unwrapped(QVariant value) {
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}

}  // namespace

ControlEnvironment DesktopAccessibility::environment(const Reading& reading) {
  const bool kdeHighContrast =
      reading.kdeColorScheme &&
      QString::fromStdString(*reading.kdeColorScheme).remove(u' ').contains(u"HighContrast", Qt::CaseInsensitive);
  const bool higher = reading.portalContrast == 1u || reading.gnomeHighContrast == true || kdeHighContrast;
  ControlEnvironment environment;
  environment.increasedContrast = higher;
  environment.reduceTransparency = higher;
  return environment;
}

fs::path DesktopAccessibility::kdeGlobals() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return fs::path(config) / "kdeglobals";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".config" / "kdeglobals";
}

DesktopAccessibility::DesktopAccessibility(QDBusConnection bus, fs::path kdeGlobals, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), kdeGlobals_(std::move(kdeGlobals)) {
  if (bus_.isConnected()) {
    bus_.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(settingChanged(QDBusMessage)));
    if (auto contrast = readPortal(appearance, QStringLiteral("contrast"))) {
      reading_.portalContrast = contrast->toUInt();
    }
    if (auto high = readPortal(gnomeAccessibility, QStringLiteral("high-contrast"))) {
      reading_.gnomeHighContrast = high->toBool();
    }
  }
  // KDE replaces the file as a whole: the folder says when it comes back.
  files_.addPath(QString::fromStdString(kdeGlobals_.parent_path().string()));
  if (fs::exists(kdeGlobals_)) files_.addPath(QString::fromStdString(kdeGlobals_.string()));
  connect(&files_, &QFileSystemWatcher::fileChanged, this, &DesktopAccessibility::readKde);
  connect(&files_, &QFileSystemWatcher::directoryChanged, this, &DesktopAccessibility::readKde);
  readKde();
  ControlEnvironment::set(environment(reading_));
}

std::optional<QVariant> DesktopAccessibility::readPortal(const QString& group, const QString& key) {
  for (const char* method : {"ReadOne", "Read"}) {
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, method);
    call << group << key;
    QDBusMessage reply = bus_.call(call, QDBus::Block, portalPatienceMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      return unwrapped(reply.arguments().first());
    }
    // An older portal has no ReadOne; a portal without the key, or none at all, says so to both.
    if (reply.errorName() != QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod")) return std::nullopt;
  }
  return std::nullopt;
}

void DesktopAccessibility::settingChanged(const QDBusMessage& message) {
  const QList<QVariant> arguments = message.arguments();
  if (arguments.size() != 3) return;
  const QString group = arguments[0].toString();
  const QString key = arguments[1].toString();
  const QVariant read = unwrapped(arguments[2]);
  if (group == appearance && key == QStringLiteral("contrast")) {
    reading_.portalContrast = read.toUInt();
  } else if (group == gnomeAccessibility && key == QStringLiteral("high-contrast")) {
    reading_.gnomeHighContrast = read.toBool();
  } else {
    return;
  }
  apply();
}

void DesktopAccessibility::readKde() {
  const QString file = QString::fromStdString(kdeGlobals_.string());
  if (fs::exists(kdeGlobals_) && !files_.files().contains(file)) files_.addPath(file);
  std::optional<std::string> scheme;
  if (fs::exists(kdeGlobals_)) {
    QSettings globals(file, QSettings::IniFormat);
    // QSettings reads the keys of an INI file's [General] group as keys without a group.
    const QString value = globals.value(QStringLiteral("ColorScheme")).toString();
    if (!value.isEmpty()) scheme = value.toStdString();
  }
  if (scheme == reading_.kdeColorScheme) return;
  reading_.kdeColorScheme = scheme;
  apply();
}

void DesktopAccessibility::apply() {
  const ControlEnvironment before = ControlEnvironment::current();
  const ControlEnvironment now = environment(reading_);
  ControlEnvironment::set(now);
  if (before.increasedContrast == now.increasedContrast && before.reduceTransparency == now.reduceTransparency) return;
  // The kit reads the settings as it paints: every window is drawn again.
  for (QWidget* window : QApplication::topLevelWidgets()) window->update();
  emit changed();
}

}  // namespace olvani
