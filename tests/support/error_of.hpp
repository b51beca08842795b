#pragma once
// The vx::Error an operation throws; the test fails when it throws none.
#include <gtest/gtest.h>

#include "common/error.hpp"

namespace vx::test {

template <typename F>
vx::Error error_of(F&& f) {
  try {
    f();
  } catch (const vx::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return vx::Error("none");
}

}  // namespace vx::test
