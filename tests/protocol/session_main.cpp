// Test entry: the session's log events go to standard output without
// colours, where LogCapture picks them up.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/log.hpp"
#include "platform/terminal.hpp"

int main(int argc, char** argv) {
#ifdef _WIN32
  ::_putenv_s("NO_COLOR", "1");
#else
  ::setenv("NO_COLOR", "1", 1);
#endif
  vx::log::init(vx::term::log_colours_shown());
  vx::log::set_filter(*vx::log::Filter::parse("orvelline_protocol=warn"));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
