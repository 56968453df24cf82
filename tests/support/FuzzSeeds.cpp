// Writes a fuzz target's seeds into its corpus folder before libFuzzer reads the folder.
#include "tests/support/FuzzSeeds.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // libFuzzer's own options begin with "-"; the first other argument is the corpus folder.
  std::filesystem::path corpus;
  for (int i = 1; i < *argc; ++i) {
    if ((*argv)[i][0] != '-') {
      corpus = (*argv)[i];
      break;
    }
  }
  if (corpus.empty()) return 0;
  std::error_code error;
  std::filesystem::create_directories(corpus, error);
  const auto seeds = olvaniFuzzSeeds();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(corpus / ("seed-" + std::to_string(i)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
  }
  std::fprintf(stderr, "olvani: %zu seeds written to %s\n", seeds.size(), corpus.c_str());
  return 0;
}
