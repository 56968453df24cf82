// Where support reports go and how they are written: a folder only the owner can enter, files
// only the owner can read, written whole or not at all.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace olvani {

struct DiagnosticFiles {
  // "Olvani-<role>-<createdAt with "-" for ":">-<8 upper-case hex digits>.json", with the role
  // reduced to letters, digits and "-" so that it can never leave the folder or hide the name.
  static std::string reportName(std::string_view role, std::string_view createdAt);
  // The reduced role alone.
  static std::string fileNameRole(std::string_view role);

  // Creates the folder and any missing folders above it with mode 0700, and gives the folder
  // itself 0700 also when it existed. Absent on success; otherwise why it failed.
  static std::optional<std::string> prepareFolder(const std::filesystem::path& folder);
  // Writes bytes to path through a temporary file beside it that is renamed into place, so the
  // name only ever holds the whole text. With a mode, the temporary file has it before it gets
  // the name; without, it has the mode new files get. Absent on success; otherwise why it failed
  // (and nothing was left behind).
  static std::optional<std::string> writeAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                    std::optional<mode_t> mode);
};

}  // namespace olvani
