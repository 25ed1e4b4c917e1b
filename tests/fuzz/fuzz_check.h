#pragma once
// A property a harness checks: when it does not hold, the input is a
// finding, reported like a sanitizer's (message, then abort).
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                     \
  do {                                                                                            \
    if (!(condition)) {                                                                           \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);   \
      std::abort();                                                                               \
    }                                                                                             \
  } while (false)
