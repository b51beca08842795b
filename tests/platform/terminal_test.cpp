/*
 * Checks that escape_controls passes printable text through unchanged and rewrites newlines, tabs,
 * ESC, NUL, DEL and C1 control bytes as backslash escapes.
 */
#include "platform/terminal.hpp"

#include <gtest/gtest.h>

TEST(EscapeControls, KeepsPrintableTextAndEscapesControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"GET /index.html", "GET /index.html"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\nb\r\t", "a\\nb\\r\\t"},
      {"\x1b]0;title\x07", "\\e]0;title\\x07"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x9b", "c1\\x9b"},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::term::escape_controls(c.in), c.out) << c.out;
}
