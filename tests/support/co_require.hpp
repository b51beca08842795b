#pragma once
// ASSERT_* cannot be used in a coroutine (it returns); this records the
// failure and ends the coroutine instead.
#include <gtest/gtest.h>

#define CO_REQUIRE(cond)                   \
  do {                                     \
    if (!(cond)) {                         \
      ADD_FAILURE() << "required: " #cond; \
      co_return;                           \
    }                                      \
  } while (0)
