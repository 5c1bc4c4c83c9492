#pragma once
// A failed property ends the run the way a sanitizer report does, so
// libFuzzer saves the input as a crash.
#include <cstdio>
#include <cstdlib>

#define LUMO_FUZZ_CHECK(cond)                                                          \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)
