// Which names can be one ordinary file, by each system's rules (both rule
// sets are checked on both systems: the rule is text only).
#include "platform/file_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vx {
namespace {

using files::NameRules;

TEST(FileNames, EachSystemsRulesByTable) {
  struct Case {
    std::string name;
    bool posix, windows;  // whether each system's rules take it
  };
  const Case cases[] = {
      // Plain names pass everywhere, with dots and blanks inside.
      {"a", true, true},
      {"app-1.key.pem", true, true},
      {"...x", true, true},
      {"a b", true, true},
      {".hidden", true, true},
      {"\xC3\xA9t\xC3\xA9", true, true},
      // Nowhere a file name.
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {"/", false, false},
      {std::string("a\0b", 3), false, false},
      // Characters only Windows refuses.
      {"a\\b", true, false},
      {"C:x", true, false},
      {"a<b", true, false},
      {"a>b", true, false},
      {"a\"b", true, false},
      {"a|b", true, false},
      {"a?b", true, false},
      {"a*b", true, false},
      {"a\tb", true, false},
      {"a\x1F" "b", true, false},
      {"a\x7F" "b", true, true},
      // Windows drops a trailing dot or blank.
      {"a.", true, false},
      {"a ", true, false},
      {"a. ", true, false},
      {"...", true, false},
      {" ", true, false},
      // Device names, in any letter case, alone, before an extension or blanks.
      {"con", true, false},
      {"CON", true, false},
      {"Prn", true, false},
      {"aux", true, false},
      {"NUL", true, false},
      {"con.key", true, false},
      {"NUL.pem", true, false},
      {"nul.tar.gz", true, false},
      {"con .key.pem", true, false},
      {"com1", true, false},
      {"COM9.expires", true, false},
      {"lpt1", true, false},
      {"LPT9", true, false},
      {"COM\xC2\xB9", true, false},          // COM and a superscript one
      {"lpt\xC2\xB2.pem", true, false},      // superscript two
      {"com\xC2\xB3", true, false},          // superscript three
      // Near device names that are plain names.
      {"com0", true, true},
      {"lpt0", true, true},
      {"com10", true, true},
      {"com", true, true},
      {"lpt", true, true},
      {"com\xC2\xB4", true, true},           // an acute accent, no digit
      {"com\xE2\x81\xB4", true, true},       // superscript four is not one of Latin-1's
      {"console", true, true},
      {"nul-1", true, true},
      {"xcon", true, true},
      {"a.con", true, true},
      {" con", true, true},
      {"con_", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(files::is_plain_file_name(c.name, NameRules::posix), c.posix);
    EXPECT_EQ(files::is_plain_file_name(c.name, NameRules::windows), c.windows);
    EXPECT_EQ(files::is_plain_file_name(c.name), files::kNameRules == NameRules::windows ? c.windows : c.posix);
  }
}

}  // namespace
}  // namespace vx
