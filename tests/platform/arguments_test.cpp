// The command runner and the program's arguments: what one process passes
// reaches the other unchanged, one argument for one argument, in UTF-8 (on
// Windows through the quoted wide command line both ways).
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx {
namespace {

TEST(Arguments, EachArgumentArrivesWholeInUtf8) {
  const std::vector<std::string> args = {
      "plain",
      "name=Velmorix QUIC P2P",   // blanks
      "\"quoted\" and \\\"",      // quotes and a backslash before one
      "trailing\\",               // a backslash at the end
      "",                          // empty
      "gr\xc3\xbc\xc3\x9f" "e \xe2\x98\x83 \xf0\x9f\x9a\x80",  // beyond ASCII and the BMP
  };
  std::vector<std::string> argv = {VX_PRINT_ARGS};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = process::run(argv);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, static_cast<int>(args.size()));
  std::string want;
  for (const auto& a : args) want += a + "|";
  EXPECT_EQ(r->stdout_text, want);
}

TEST(Arguments, AProgramThatIsNotThereIsNoOutcome) {
  EXPECT_FALSE(process::run({"velmorix-no-such-command-here"}));
  EXPECT_FALSE(process::run({}));
}

}  // namespace
}  // namespace vx
