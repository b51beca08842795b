#pragma once
// The log lines an action writes (level label and message, no colour), with
// every event of the program's targets down to DEBUG let through.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/log.hpp"

namespace vx::direct::test {

inline std::string captured_log(const std::function<void()>& action) {
  vx::log::init();  // NO_COLOR=1 comes from the test's environment
  vx::log::set_filter(*vx::log::Filter::parse("velmorix=debug"));
  testing::internal::CaptureStdout();
  action();
  return testing::internal::GetCapturedStdout();
}

}  // namespace vx::direct::test
