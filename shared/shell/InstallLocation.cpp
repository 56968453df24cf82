#include "shared/shell/InstallLocation.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/bundle/AppBundle.h"
#include "shared/foundation/TextLookup.h"
#include "shared/shell/DesktopEntry.h"
#include "shared/shell/InstanceChannel.h"
#include "shared/shell/LoginLaunch.h"

#ifndef OLVANI_RETIRED_HOST_IDENTIFIER
#define OLVANI_RETIRED_HOST_IDENTIFIER "app.olvani.host"
#endif
#ifndef OLVANI_RETIRED_VIEWER_IDENTIFIER
#define OLVANI_RETIRED_VIEWER_IDENTIFIER "app.olvani.viewer"
#endif

namespace olvani {

namespace fs = std::filesystem;

namespace {

// Whether path lies strictly inside root, comparing whole components.
bool within(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
}

std::optional<bool> statvfsReadOnly(const fs::path& path) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return (info.f_flag & ST_RDONLY) != 0;
}

fs::path home() {
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : QDir::homePath().toStdString());
}

fs::path dataHome() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return data;
  return home() / ".local" / "share";
}

int renameWithFlags(const fs::path& from, const fs::path& to, unsigned flags) {
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

// Whether the file system does without renameat2's flags (network and user-space file systems
// answer EINVAL; kernels before the call, ENOSYS).
bool flagsRefused(int error) {
  return error == EINVAL || error == ENOSYS;
}

// The trash entry's record of where the item came from, made to name place instead.
void recordPlace(const QString& pathInTrash, const fs::path& place) {
  const QFileInfo item(pathInTrash);
  const QString info = item.dir().absoluteFilePath(QStringLiteral("../info/") + item.fileName() + ".trashinfo");
  QFile in(info);
  if (!in.open(QIODevice::ReadOnly)) return;
  QList<QByteArray> lines = in.readAll().split('\n');
  in.close();
  for (QByteArray& line : lines) {
    if (line.startsWith("Path=")) {
      line = "Path=" + QUrl::toPercentEncoding(QString::fromStdString(place.string()), "/");
    }
  }
  QSaveFile out(info);
  if (out.open(QIODevice::WriteOnly) && out.write(lines.join('\n')) >= 0) out.commit();
}

// Moves a file or folder to the user's trash, recorded as coming from place when given (else
// from where it lies); the error's description on failure.
std::optional<std::string> moveToTrash(const fs::path& path, const std::optional<fs::path>& place = std::nullopt) {
  // Qt sets up the trash inside the data folder only when that folder exists; without it the
  // files would land in the working folder.
  QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
  QFile file(QString::fromStdString(path.string()));
  if (!file.moveToTrash()) return file.errorString().toStdString();
  if (place) recordPlace(file.fileName(), *place);
  return std::nullopt;
}

std::string describe(const std::error_code& error) {
  return error.message();
}

// Renames a whole new copy to a name nobody holds. Where the file system has no flags, the name
// is looked at first; the staging folder beside it is ours, so only the user could take it
// meanwhile.
int placeNew(const InstallLocation::System& system, const fs::path& copy, const fs::path& destination) {
  const int error = system.rename(copy, destination, RENAME_NOREPLACE);
  if (!flagsRefused(error)) return error;
  std::error_code ignored;
  if (fs::exists(fs::symlink_status(destination, ignored))) return EEXIST;
  return system.rename(copy, destination, 0);
}

// Exchanges the names of two folders, in one step where the file system can. Where it cannot,
// through a third name: b steps aside, a takes its name, and b takes a's; b is put back if a
// cannot take its place, so the name never ends up empty or holding half a copy.
int exchange(const InstallLocation::System& system, const fs::path& a, const fs::path& b, const fs::path& aside) {
  int error = system.rename(a, b, RENAME_EXCHANGE);
  if (!flagsRefused(error)) return error;
  if ((error = system.rename(b, aside, 0)) != 0) return error;
  if ((error = system.rename(a, b, 0)) != 0) {
    system.rename(aside, b, 0);
    return error;
  }
  return system.rename(aside, a, 0);
}

// Puts a complete copy of the source at the destination. The copy is made under a temporary
// folder beside the destination and renamed into place; a copy it replaces is exchanged with it
// and goes to the trash only afterwards (recorded at the destination, where "Restore" should put
// it), so a failure at any point leaves the installed copy where it was. The temporary folder is
// removed on every path.
std::optional<std::string> install(const InstallLocation::System& system, const fs::path& source,
                                   const fs::path& destination) {
  std::error_code error;
  fs::create_directories(destination.parent_path(), error);
  if (error) return describe(error);
  // Appended piece by piece: GCC 12 at -O3 takes "literal" + std::string for an overlapping copy
  // (GCC bug 105329).
  std::string stagingName = ".";
  stagingName += destination.filename().string();
  stagingName += ".moving-";
  stagingName += std::to_string(getpid());
  const fs::path staging = destination.parent_path() / stagingName;
  fs::remove_all(staging, error);
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{staging};
  fs::create_directory(staging, error);
  if (error) return describe(error);
  const fs::path copy = staging / destination.filename();
  fs::copy(source, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) return describe(error);

  const bool replacing = fs::exists(fs::symlink_status(destination, error));
  const fs::path aside = staging / "replaced";
  const int renamed = replacing ? exchange(system, copy, destination, aside) : placeNew(system, copy, destination);
  if (renamed != 0) return describe(std::error_code(renamed, std::generic_category()));
  if (!replacing) return std::nullopt;
  // The copy that was installed now sits in the staging folder, under its own name.
  if (auto failure = moveToTrash(copy, destination)) {
    // Put it back, so the user keeps the copy they had; the new one is dropped with the folder.
    exchange(system, copy, destination, aside);
    return failure;
  }
  return std::nullopt;
}

}  // namespace

const std::vector<InstallLocation::Retired>& InstallLocation::retired() {
  static const std::vector<Retired> list = {{"Olvani Host.app", OLVANI_RETIRED_HOST_IDENTIFIER},
                                            {"Olvani Viewer.app", OLVANI_RETIRED_VIEWER_IDENTIFIER}};
  return list;
}

const std::vector<fs::path>& InstallLocation::imageRoots() {
  static const std::vector<fs::path> roots = {"/media", "/run/media", "/mnt"};
  return roots;
}

bool InstallLocation::onMountedImage(const fs::path& path) {
  for (const auto& root : imageRoots()) {
    if (within(path, root)) return statvfsReadOnly(path).value_or(false);
  }
  return false;
}

const char* const InstallLocation::relaunchScript =
    "while kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done\n"
    "exec \"$2\"";

std::vector<std::string> InstallLocation::relaunchArguments(long pid, const fs::path& program) {
  return {"-c", relaunchScript, "sh", std::to_string(pid), program.string()};
}

InstallLocation::System InstallLocation::System::live() {
  const auto& bundle = platform::AppBundle::main();
  System system;
  system.source = bundle.location();
  system.packaged = bundle.isPackaged();
  system.executable = bundle.executable().filename().string();
  system.identifier = bundle.infoString("CFBundleIdentifier");
  system.applications = home() / "Applications";
  system.launchers = dataHome() / "applications";
  system.imageRoots = InstallLocation::imageRoots();
  system.readOnly = statvfsReadOnly;
  system.alert = qtAlertPresenter();
  system.quitOtherCopies = [](const std::vector<std::string>& identifiers) {
    InstanceChannel::askToQuit(identifiers, InstanceChannel::quitPatience);
  };
  system.startShell = [](const std::vector<std::string>& arguments) {
    QStringList list;
    for (const auto& argument : arguments) list << QString::fromStdString(argument);
    return QProcess::startDetached(QStringLiteral("/bin/sh"), list);
  };
  system.rename = renameWithFlags;
  system.pid = static_cast<long>(getpid());
  return system;
}

std::optional<InstallLocation::Offer> InstallLocation::offer(const System& system) {
  if (!system.packaged) return std::nullopt;
  bool underRoot = false;
  for (const auto& root : system.imageRoots) underRoot = underRoot || within(system.source, root);
  if (!underRoot) return std::nullopt;
  if (system.readOnly(system.source) != true) return std::nullopt;

  Offer offer;
  offer.source = system.source;
  offer.destination = system.applications / system.source.filename();
  for (const auto& entry : retired()) {
    const fs::path candidate = system.applications / entry.name;
    std::error_code error;
    if (entry.name != system.source.filename().string() && fs::exists(fs::symlink_status(candidate, error))) {
      offer.retiredCopies.push_back(candidate);
    }
  }
  return offer;
}

ShellAlert InstallLocation::question(const std::string& title, const Offer& offer) {
  ShellAlert alert;
  alert.message = L("Move %@ to Applications?", title);
  alert.informative =
      L("It’s running from the disk image. From Applications it can open at login and keep itself up to date.");
  if (!offer.retiredCopies.empty()) {
    QStringList names;
    for (const auto& copy : offer.retiredCopies) names << QString::fromStdString(copy.stem().string());
    alert.informative += ' ';  // not ' ' + L(...): GCC bug 105329, as in install()
    alert.informative +=
        L("It replaces %@, which goes to the Trash.", QLocale().createSeparatedList(names).toStdString());
  }
  alert.buttons = {L("Move to Applications"), L("Not Now")};
  return alert;
}

bool InstallLocation::offerMove(const std::string& title, const System& system) {
  const auto due = offer(system);
  if (!due) return false;
  if (system.alert(question(title, *due)) != 0) return false;

  if (system.identifier) {
    std::vector<std::string> identifiers;
    for (const auto& entry : retired()) identifiers.push_back(entry.identifier);
    identifiers.push_back(*system.identifier);
    system.quitOtherCopies(identifiers);
  }
  if (auto failure = install(system, due->source, due->destination)) {
    ShellAlert alert;
    alert.message = L("Couldn’t move %@", title);
    alert.informative =
        L("Drag %@ to the Applications folder in the disk image window instead.", title) + "\n\n" + *failure;
    system.alert(alert);
    return false;
  }
  for (const auto& copy : due->retiredCopies) {
    if (moveToTrash(copy)) continue;
    for (const auto& entry : retired()) {
      std::error_code ignored;
      if (entry.name == copy.filename().string()) fs::remove(launcherFile(system.launchers, entry.identifier), ignored);
    }
  }
  // The move has succeeded whatever becomes of the entry: without it the copy is still started
  // here and opens at login.
  if (auto entry = launcherEntry(due->destination, system.executable, system.identifier)) {
    try {
      DesktopEntry::write(launcherFile(system.launchers, system.identifier), *entry);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "The launcher entry could not be written: %s\n", error.what());
    }
  }
  system.startShell(relaunchArguments(system.pid, due->destination / system.executable));
  return true;
}

fs::path InstallLocation::launcherFile(const fs::path& launchers, const std::optional<std::string>& identifier) {
  return launchers / (identifier.value_or(LoginLaunch::localIdentifier) + ".desktop");
}

std::optional<std::string> InstallLocation::launcherEntry(const fs::path& bundle, const std::string& executable,
                                                          const std::optional<std::string>& identifier) {
  const fs::path program = bundle / executable;
  const auto tryExec = DesktopEntry::stringValue(program.string());
  const auto marked = identifier ? DesktopEntry::stringValue(*identifier) : std::optional<std::string>("");
  if (!tryExec || !marked) return std::nullopt;
  std::vector<std::string> lines = {"TryExec=" + *tryExec, "Terminal=false", "Categories=Utility;"};
  if (identifier) lines.push_back("X-Olvani-Bundle-Identifier=" + *marked);
  return DesktopEntry::application(bundle.stem().string(), program.string(), lines);
}

}  // namespace olvani
