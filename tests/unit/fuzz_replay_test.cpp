// Replays every committed fuzz input (fuzz/corpus/<target>, fuzz/regress/<target>) through the
// fuzz targets, compiled here as plain functions (fuzz/fuzz_target.hpp): the regression inputs of
// past findings run in every build, the sanitizer ones included. A failed invariant aborts; the
// last "replaying" line names the input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> InputsOf(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(FuzzReplay, EveryTargetHasSeedsAndEveryInputPasses) {
  const fs::path root = fs::path(QUILLERY_SOURCE_DIR) / "fuzz";
  std::set<std::string> registered;
  for (const auto& target : quillery::fuzz::targets()) {
    registered.insert(target.name);
    const auto seeds = InputsOf(root / "corpus" / target.name);
    EXPECT_FALSE(seeds.empty()) << "no seed corpus for fuzz target " << target.name;
    auto inputs = seeds;
    const auto regress = InputsOf(root / "regress" / target.name);
    inputs.insert(inputs.end(), regress.begin(), regress.end());
    for (const fs::path& file : inputs) {
      std::fprintf(stderr, "replaying %s\n", fs::relative(file, root).c_str());
      const std::string data = ReadFile(file);
      target.run(data);
    }
  }
  // Every *_fuzz.cpp registered itself, and no folder of inputs lacks its target.
  for (const char* kind : {"corpus", "regress"}) {
    if (!fs::is_directory(root / kind)) continue;
    for (const auto& entry : fs::directory_iterator(root / kind)) {
      EXPECT_TRUE(registered.count(entry.path().filename().string()))
          << "inputs without a fuzz target: " << entry.path();
    }
  }
  size_t sources = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().ends_with("_fuzz.cpp")) ++sources;
  }
  EXPECT_EQ(sources, registered.size());
}
