/*
 * Names report files, prepares a private folder for them and replaces a file in one step.
 * prepareFolder has to succeed before a report can be written into a folder that may not exist
 * yet, since writeAtomically creates no folders. Failures come back as sentences for the reader,
 * not as exceptions.
 */
#include "shared/diagnostics/DiagnosticFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QUuid>
#include <cerrno>
#include <cstring>

namespace olvani {
namespace {

// "The folder “Diagnostics” could not be created (Permission denied)."
std::string failure(const char* kind, const std::filesystem::path& path, const char* step, int error) {
  // Only the last path component is named, so the message does not show where the folder lies.
  return std::string("The ") + kind + " “" + path.filename().string() + "” could not be " + step + " (" +
         std::strerror(error) + ").";
}

// The first eight digits of a UUID come before its first hyphen, so the suffix is hex digits
// alone.
std::string randomSuffix() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8).toStdString();
}

// mkdir with 0700, leaving an existing folder alone; 0 or the error number.
int makeFolder(const std::filesystem::path& folder) {
  // Creating first and looking afterwards leaves no gap in which another process could make the
  // folder between check and creation.
  if (mkdir(folder.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return errno;
  struct stat info {};
  // stat follows links, so a link to a folder passes here as a folder.
  if (stat(folder.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

bool writeAll(int fd, std::string_view bytes) {
  // write may take only part of the bytes; the rest goes round again, and an interrupted call is
  // repeated.
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::string DiagnosticFiles::fileNameRole(std::string_view role) {
  std::string kept;
  for (char c : role) {
    // Dots, slashes and spaces go: "../Host 1" becomes "Host1".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') kept += c;
  }
  return kept;
}

std::string DiagnosticFiles::reportName(std::string_view role, std::string_view createdAt) {
  std::string time(createdAt);
  for (char& c : time) {
    if (c == ':') c = '-';
  }
  return "Olvani-" + fileNameRole(role) + "-" + time + "-" + randomSuffix() + ".json";
}

std::optional<std::string> DiagnosticFiles::prepareFolder(const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return "The report folder is unknown.";
  std::filesystem::path partial;
  // For "/a/b" this makes "/a" and then "/a/b", since mkdir creates one level at a time.
  for (const auto& part : folder.lexically_normal()) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (int error = makeFolder(partial); error != 0) return failure("folder", partial, "created", error);
  }
  // The folder may predate this rule: open it without following a link and narrow it.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure("folder", folder, "opened", errno);
  // The error number is taken before close, which may change errno.
  int error = fchmod(fd, 0700) == 0 ? 0 : errno;
  close(fd);
  if (error != 0) return failure("folder", folder, "protected", error);
  return std::nullopt;
}

std::optional<std::string> DiagnosticFiles::writeAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                            std::optional<mode_t> mode) {
  // Being in the same folder keeps both names on one file system, which rename needs.
  std::filesystem::path temporary = path;
  temporary += ".tmp-" + randomSuffix();
  // O_EXCL refuses a name already in use. With a mode given, the file starts closed to others
  // until fchmod sets the exact bits, which the umask cannot reduce.
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? 0600 : 0666);
  if (fd < 0) return failure("file", path, "written", errno);
  int error = 0;
  if (mode && fchmod(fd, *mode) != 0) error = errno;
  if (error == 0 && !writeAll(fd, bytes)) error = errno ? errno : EIO;
  // The bytes must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (error == 0 && fsync(fd) != 0) error = errno;
  // Closed even after a failure, but the first error is the one reported.
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return failure("file", path, "written", error);
  }
  return std::nullopt;
}

}  // namespace olvani
