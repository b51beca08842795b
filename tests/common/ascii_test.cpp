// The ASCII text rules: letter case of A-Z only, and trimming by an explicit
// blank set (the sets differ on purpose between callers).
#include "common/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
namespace ascii = vx::ascii;

TEST(Ascii, LowerTouchesOnlyAsciiLetters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Transfer-Encoding", "transfer-encoding"},
      {"@AZ[`az{", "@az[`az{"},                    // the bytes around the letter ranges stay
      {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // UTF-8 letters stay as they are
      {"\xC0\xDE\xFF", "\xC0\xDE\xFF"},            // Latin-1 capitals are no ASCII letters
      {"NUL\0X"s, "nul\0x"s},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii::lower(c.in), c.out) << c.in;
}

TEST(Ascii, CaseInsensitiveComparison) {
  struct Case {
    std::string_view a, b;
    bool equal, a_starts_with_b;
  } cases[] = {
      {"", "", true, true},
      {"Location", "location", true, true},
      {"HTTP/1.1 200 OK", "http/", false, true},
      {"http", "https", false, false},  // a prefix longer than the text
      {"st", "ST", true, true},
      {"\xC3\x89", "\xC3\xA9", false, false},  // no case folding beyond ASCII
      {"@", "`", false, false},                // 0x40 and 0x60 are no letters
      {"[", "{", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii::iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(ascii::starts_with_nocase(c.a, c.b), c.a_starts_with_b) << c.a << " / " << c.b;
  }
}

TEST(Ascii, TrimsOnlyTheGivenBlanks) {
  struct Case {
    std::string_view in, blanks, both, front, back;
  } cases[] = {
      {"", ascii::kSpaceTab, "", "", ""},
      {" \t ", ascii::kSpaceTab, "", "", ""},
      {" \ta b\t ", ascii::kSpaceTab, "a b", "a b\t ", " \ta b"},
      {"\r\nvalue\r\n", ascii::kSpaceTab, "\r\nvalue\r\n", "\r\nvalue\r\n", "\r\nvalue\r\n"},
      {"\r\n value \r\n", ascii::kLineBlanks, "value", "value \r\n", "\r\n value"},
      {"\v\fx\v\f", ascii::kLineBlanks, "\v\fx\v\f", "\v\fx\v\f", "\v\fx\v\f"},
      {"\v\f\t x \r\n", ascii::kWhiteSpace, "x", "x \r\n", "\v\f\t x"},
      {"\xC2\xA0x\xC2\xA0", ascii::kWhiteSpace, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {"  item  ", " ", "item", "item  ", "  item"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::trim(c.in, c.blanks), c.both) << c.in;
    EXPECT_EQ(ascii::trim_front(c.in, c.blanks), c.front) << c.in;
    EXPECT_EQ(ascii::trim_back(c.in, c.blanks), c.back) << c.in;
  }
  // A NUL inside the text is no blank of any set.
  EXPECT_EQ(ascii::trim(" \0 "s, ascii::kWhiteSpace), "\0"s);
}

}  // namespace
