#pragma once
// One fuzz target = one function over an input's bytes. Built two ways from the same file:
//   - with QUILLERY_FUZZ_ENTRY (the clang fuzz build), the file is a libFuzzer program;
//   - without it (the g++ test build), the function is registered in targets(), and the unit
//     tests replay every committed corpus and regression file through it.
// An invariant that fails aborts with its text, so both ways report it as a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace quillery::fuzz {

using TargetFn = void (*)(std::string_view input);

struct Target {
  const char* name;  // also the folder name under fuzz/corpus and fuzz/regress
  TargetFn run;
};

inline std::vector<Target>& targets() {
  static std::vector<Target> all;
  return all;
}

struct Registration {
  Registration(const char* name, TargetFn run) { targets().push_back({name, run}); }
};

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz invariant failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quillery::fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::quillery::fuzz::Fail(__FILE__, __LINE__, #cond))

#ifdef QUILLERY_FUZZ_ENTRY
#define QUILLERY_FUZZ_TARGET(name)                                                  \
  static void name##_fuzz_run(std::string_view input);                              \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    name##_fuzz_run(std::string_view(reinterpret_cast<const char*>(data), size));   \
    return 0;                                                                       \
  }                                                                                 \
  static void name##_fuzz_run(std::string_view input)
#else
#define QUILLERY_FUZZ_TARGET(name)                                                  \
  static void name##_fuzz_run(std::string_view input);                              \
  static const ::quillery::fuzz::Registration name##_fuzz_registration{#name,       \
                                                                       &name##_fuzz_run}; \
  static void name##_fuzz_run(std::string_view input)
#endif
