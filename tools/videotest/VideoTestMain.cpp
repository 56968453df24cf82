// olvani-videotest [--size WxH]...
// Runs the video-decode test and prints its report; progress goes to standard error. Without a
// size it tests the Viewer's sizes (5120x2880, 2560x2880, 3840x2160).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/foundation/TextLookup.h"
#include "viewer/diagnostics/HEVCCheck.h"

namespace {

std::filesystem::path executableFolder() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

int usage() {
  std::fprintf(stderr, "usage: olvani-videotest [--size WIDTHxHEIGHT]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<olvani::HEVCCheck::Size> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument != "--size" || i + 1 >= argc) return usage();
    olvani::HEVCCheck::Size size;
    char separator = 0;
    if (std::sscanf(argv[++i], "%d%c%d", &size.width, &separator, &size.height) != 3 || separator != 'x') {
      return usage();
    }
    sizes.push_back(size);
  }
  if (sizes.empty()) sizes = olvani::HEVCCheck::sizes;

  std::filesystem::path table = executableFolder() / "Localizable.strings";
  if (std::filesystem::exists(table)) olvani::TextLookup::loadTable(table);
  std::string report = olvani::HEVCCheck::run(
      [](const std::string& progress) { std::fprintf(stderr, "%s\n", progress.c_str()); }, sizes);
  std::printf("%s\n", report.c_str());
  return 0;
}
