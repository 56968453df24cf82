// Writes a fuzz target's seeds into its corpus folder before libFuzzer reads the folder.
#include "tests/support/FuzzSeeds.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

// The source coverage runtime's, present only in builds that carry source coverage.
extern "C" void __llvm_profile_reset_counters() __attribute__((weak));

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // libFuzzer's own options begin with "-"; the first other argument is the corpus folder (a
  // file there is an input to run again, which gets no seeds).
  std::filesystem::path corpus;
  // libFuzzer reads no more of an input than -max_len, and without that option no more than
  // 1 MiB however long its corpus inputs are.
  std::size_t longest = 1 << 20;
  for (int i = 1; i < *argc; ++i) {
    const std::string_view argument = (*argv)[i];
    if (argument.starts_with("-max_len=")) longest = std::strtoull(argument.data() + 9, nullptr, 10);
    if (argument[0] != '-' && corpus.empty()) corpus = argument;
  }
  std::error_code error;
  if (corpus.empty() || std::filesystem::is_regular_file(corpus, error)) return 0;
  std::filesystem::create_directories(corpus, error);
  const auto seeds = olvaniFuzzSeeds();
  const auto size = [](const auto& seed) { return seed.size(); };
  const std::size_t largest = seeds.empty() ? 0 : std::ranges::max(seeds, {}, size).size();
  // A seed cut short would reach the target as another input than the one its writer made.
  if (largest > longest) {
    std::fprintf(stderr, "olvani: a seed of %zu bytes is longer than the %zu bytes libFuzzer reads\n", largest,
                 longest);
    std::exit(1);
  }
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(corpus / ("seed-" + std::to_string(i)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
  }
  // The coverage a run reports is what the target executed, not what writing its seeds did.
  if (__llvm_profile_reset_counters) __llvm_profile_reset_counters();
  std::fprintf(stderr, "olvani: %zu seeds of up to %zu bytes written to %s\n", seeds.size(), largest, corpus.c_str());
  return 0;
}
