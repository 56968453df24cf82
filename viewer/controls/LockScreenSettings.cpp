/*
 * Picks a settings program for the current desktop from a fixed table and starts it detached. The
 * names in XDG_CURRENT_DESKTOP are tried in their own order, and for each name the table rows in
 * theirs; the first program found wins. The lookup is passed in as a function, so find() itself
 * touches neither environment nor disk.
 */
#include "viewer/controls/LockScreenSettings.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdlib>
#include <initializer_list>

namespace olvani {

namespace {

// Views of string literals, which last as long as the process, so the table owns no text.
struct Candidate {
  std::string_view desktop;  // as XDG_CURRENT_DESKTOP names it
  std::string_view program;
  std::initializer_list<std::string_view> arguments;
};

// Fixed programs and arguments: nothing from outside this table reaches the command.
const std::array<Candidate, 6> candidates{{
    {"GNOME", "gnome-control-center", {"privacy"}},
    {"KDE", "systemsettings", {"kcm_screenlocker"}},
    {"KDE", "systemsettings5", {"kcm_screenlocker"}},
    {"XFCE", "xfce4-screensaver-preferences", {}},
    {"X-Cinnamon", "cinnamon-settings", {"screensaver"}},
    {"MATE", "mate-screensaver-preferences", {}},
}};

}  // namespace

std::optional<DesktopSettingsPanel> LockScreenSettings::find(std::string_view currentDesktop,
                                                             const FindExecutable& findExecutable) {
  std::size_t start = 0;
  // For "A:GNOME", of size 7, the passes see "A" (0 to 1) and "GNOME" (2 to 7); start then becomes
  // 8 and the loop ends. An empty list gives one empty name, which matches no row.
  while (start <= currentDesktop.size()) {
    std::size_t end = currentDesktop.find(':', start);
    if (end == std::string_view::npos) end = currentDesktop.size();
    std::string_view desktop = currentDesktop.substr(start, end - start);
    for (const Candidate& candidate : candidates) {
      if (candidate.desktop != desktop) continue;
      std::string path = findExecutable(std::string(candidate.program));
      // A missing program only moves the search on, so KDE falls back from systemsettings to
      // systemsettings5.
      if (path.empty() || path.front() != '/') continue;
      DesktopSettingsPanel panel{path, {}};
      for (std::string_view argument : candidate.arguments) panel.arguments.emplace_back(argument);
      return panel;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<DesktopSettingsPanel> LockScreenSettings::forThisDesktop() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktop) return std::nullopt;
  return find(desktop, [](const std::string& name) {
    return QStandardPaths::findExecutable(QString::fromStdString(name)).toStdString();
  });
}

bool LockScreenSettings::open(const DesktopSettingsPanel& panel) {
  QStringList arguments;
  for (const std::string& argument : panel.arguments) arguments << QString::fromStdString(argument);
  return QProcess::startDetached(QString::fromStdString(panel.program), arguments);
}

}  // namespace olvani
