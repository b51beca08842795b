#pragma once
// What every fuzz target checks with: a property that must hold for any
// input. A failed one aborts, which libFuzzer reports with the input.
#include <cstdlib>

#define CHECK(cond)            \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)
