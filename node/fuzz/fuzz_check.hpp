// Checks inside fuzz targets. A failed check prints what did not hold and
// aborts, so that libFuzzer keeps the input as a crash. Unlike assert(), the
// checks stay on in every build type (the replay build is RelWithDebInfo).
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
