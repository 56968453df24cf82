// Where the kit's accessibility settings come from on this computer: the desktop's own contrast
// settings, read at start and followed while the application runs. Desktops publish:
// - the desktop portal's "org.freedesktop.appearance" "contrast" (1: higher contrast), which
//   portals of GNOME and KDE Plasma serve;
// - GNOME's "org.gnome.desktop.a11y.interface" "high-contrast", through the same portal;
// - KDE's colour scheme ("ColorScheme" in the [General] group of kdeglobals), a high-contrast one
//   by its name.
// None publishes a separate wish for less transparency; as the system the kit was made for
// does, higher contrast asks for solid surfaces too.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileSystemWatcher>
#include <QObject>
#include <QVariant>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/controls/ControlPalette.h"

namespace olvani {

class DesktopAccessibility : public QObject {
  Q_OBJECT
 public:
  // What the desktop said; absent where it said nothing.
  struct Reading {
    std::optional<unsigned> portalContrast;
    std::optional<bool> gnomeHighContrast;
    std::optional<std::string> kdeColorScheme;
  };
  // The kit's settings for what the desktop said.
  static ControlEnvironment environment(const Reading& reading);

  // kdeglobals in the configuration folder ("$XDG_CONFIG_HOME", else "~/.config").
  static std::filesystem::path kdeGlobals();

  // Reads the desktop now, sets the kit's settings, and follows the portal's change signal and
  // kdeglobals, repainting every window when the settings change. Main thread only.
  explicit DesktopAccessibility(QDBusConnection bus = QDBusConnection::sessionBus(),
                                std::filesystem::path kdeGlobals = DesktopAccessibility::kdeGlobals(),
                                QObject* parent = nullptr);

  const Reading& reading() const { return reading_; }

 signals:
  void changed();

 private slots:
  // The portal's SettingChanged(namespace, key, value).
  void settingChanged(const QDBusMessage& message);

 private:
  std::optional<QVariant> readPortal(const QString& group, const QString& key);
  void readKde();
  void apply();

  QDBusConnection bus_;
  std::filesystem::path kdeGlobals_;
  QFileSystemWatcher files_;
  Reading reading_;
};

}  // namespace olvani
