#pragma once

#include <cstdio>
#include <cstdlib>

// A rule a fuzz target holds its parser to. A broken rule names itself on standard error and
// aborts: libFuzzer keeps the input as a crash, and the corpus replay test fails on it.
#define FUZZ_REQUIRE(condition)                                                         \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "%s:%d: rule broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)
