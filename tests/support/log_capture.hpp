#pragma once
// The log events and console lines a test's actions write: the whole
// process's standard output is captured while a LogCapture lives, with the
// log filter of its choice (level label and message, no colour: the tests
// run with NO_COLOR=1).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "platform/terminal.hpp"

namespace vx::test {

class LogCapture {
 public:
  // `filter` holds while capturing; `after`, when given, once it stops.
  explicit LogCapture(std::string_view filter = "velmorix=debug", std::string_view after = {}) : after_(after) {
    log::init(vx::term::log_colours_shown());
    log::set_filter(*log::Filter::parse(filter));
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() { stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Stops capturing and returns what was written (the same text on every
  // later call).
  const std::string& stop() {
    if (active_) {
      std::fflush(stdout);
      text_ = ::testing::internal::GetCapturedStdout();
      active_ = false;
      if (!after_.empty()) log::set_filter(*log::Filter::parse(after_));
      // Failures reported meanwhile went into the capture too.
      if (::testing::Test::HasFailure()) std::fputs(text_.c_str(), stderr);
    }
    return text_;
  }

  // How often `needle` occurs in `text`.
  static std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
  }

 private:
  std::string after_;
  bool active_ = true;
  std::string text_;
};

// What `action` writes, with every event of the program's targets down to
// DEBUG let through.
inline std::string captured_log(const std::function<void()>& action) {
  LogCapture capture;
  action();
  return capture.stop();
}

}  // namespace vx::test
