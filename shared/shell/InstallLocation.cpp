#include "shared/shell/InstallLocation.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/bundle/AppBundle.h"
#include "shared/foundation/TextLookup.h"
#include "shared/shell/InstanceChannel.h"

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

fs::path homeApplications() {
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : QDir::homePath().toStdString()) / "Applications";
}

// Moves a file or folder to the user's trash; the error's description on failure.
std::optional<std::string> moveToTrash(const fs::path& path) {
  // Qt sets up the trash inside the data folder only when that folder exists; without it the
  // files would land in the working folder.
  QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
  QFile file(QString::fromStdString(path.string()));
  if (file.moveToTrash()) return std::nullopt;
  return file.errorString().toStdString();
}

std::string describe(const std::error_code& error) {
  return error.message();
}

// Puts a complete copy of the source at the destination. The copy is made under a temporary
// folder beside the destination and renamed into place; a copy it replaces is exchanged with it
// in one step and goes to the trash only afterwards, so a failure at any point leaves the
// installed copy where it was. The temporary folder is removed on every path.
std::optional<std::string> install(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  fs::create_directories(destination.parent_path(), error);
  if (error) return describe(error);
  const fs::path staging =
      destination.parent_path() / ("." + destination.filename().string() + ".moving-" + std::to_string(getpid()));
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
  const unsigned flags = replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, destination.c_str(), flags) != 0) {
    return describe(std::error_code(errno, std::generic_category()));
  }
  if (!replacing) return std::nullopt;
  // The copy that was installed now sits in the staging folder, under its own name.
  if (auto failure = moveToTrash(copy)) {
    // Put it back, so the user keeps the copy they had; the new one is dropped with the folder.
    renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE);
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
  system.applications = homeApplications();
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
    alert.informative +=
        " " + L("It replaces %@, which goes to the Trash.", QLocale().createSeparatedList(names).toStdString());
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
  if (auto failure = install(due->source, due->destination)) {
    ShellAlert alert;
    alert.message = L("Couldn’t move %@", title);
    alert.informative =
        L("Drag %@ to the Applications folder in the disk image window instead.", title) + "\n\n" + *failure;
    system.alert(alert);
    return false;
  }
  for (const auto& copy : due->retiredCopies) moveToTrash(copy);
  system.startShell(relaunchArguments(system.pid, due->destination / system.executable));
  return true;
}

}  // namespace olvani
