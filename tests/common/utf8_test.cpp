// The one UTF-8 module: what is well-formed, decoding at a position, the
// white-space trim, the terminal escaper and the quoted form.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Utf8, WellFormedOnly) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t first_invalid;
  } cases[] = {
      {"", true, std::string::npos},
      {"plain ascii", true, std::string::npos},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true, std::string::npos},
      {"\xef\xbb\xbf", true, std::string::npos},  // a byte-order mark is a character
      {"nul\0"s, true, std::string::npos},
      {"\xff", false, 0},
      {"ab\xc3", false, 2},           // cut short
      {"\xc0\xaf", false, 0},         // overlong
      {"\xe0\x80\xaf", false, 0},     // overlong
      {"x\xed\xa0\x80", false, 1},    // surrogate
      {"\xf4\x90\x80\x80", false, 0}, // above U+10FFFF
      {"\xe2\x82", false, 0},
      {"a\x80" "b", false, 1},        // stray continuation byte
  };
  for (const auto& k : cases) {
    EXPECT_EQ(vx::utf8::valid(k.text), k.valid) << k.text;
    EXPECT_EQ(vx::utf8::first_invalid(k.text), k.first_invalid) << k.text;
  }
}

TEST(Utf8, DecodeTellsInvalidFromCutOff) {
  EXPECT_EQ(vx::utf8::decode("\xe2\x82\xac", 0).code_point, U'\u20ac');
  EXPECT_EQ(vx::utf8::decode("\xe2\x82\xac", 0).length, 3u);
  EXPECT_EQ(vx::utf8::decode("\xf0\x9f\x98\x80", 0).code_point, U'\U0001F600');
  const auto cut = vx::utf8::decode("a\xe2\x82", 1);
  EXPECT_EQ(cut.length, 0u);
  EXPECT_TRUE(cut.cut_off);
  const auto bad = vx::utf8::decode("\xe2\x28\xa1", 0);  // wrong second byte
  EXPECT_EQ(bad.length, 0u);
  EXPECT_FALSE(bad.cut_off);
  std::string out;
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) vx::utf8::append(out, c);
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  vrex_key\t\r\n", "vrex_key"},
      {"\xc2\xa0\xe3\x80\x80y\xe2\x80\xa8", "y"},           // U+00A0, U+3000, U+2028
      {"\xc2\x85 yes \xe2\x80\xaf", "yes"},                  // U+0085, U+202F
      {"a b\xc2\xa0" "c", "a b\xc2\xa0" "c"},                // inside: kept
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not white space
      {" \xa0y\xa0 ", "\xa0y\xa0"},                          // a stray byte is not U+00A0
      {" \xe2\x80", "\xe2\x80"},                             // nor is a cut-off sequence
      {" \t\xe2\x80\x83 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::utf8::trim(c.in), c.out) << c.in;
}

TEST(Utf8, PrefixEndsOnACharacter) {
  EXPECT_EQ(vx::utf8::prefix("vrex_0123456789abcdef", 16), "vrex_0123456789a");
  EXPECT_EQ(vx::utf8::prefix("vrex_0123456789\xc3\xa9z", 16), "vrex_0123456789");
  EXPECT_EQ(vx::utf8::prefix("short", 16), "short");
}

TEST(Utf8, EscapeControlsKeepsPrintableTextAndEscapesControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"GET /index.html", "GET /index.html"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\nb\r\t", "a\\nb\\r\\t"},
      {"\x1b]0;title\x07", "\\e]0;title\\x07"},
      {"nul\0x"s, "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x9b", "c1\\x9b"},
      // Bidirectional and invisible format characters: a subdomain holding
      // U+202E would show a reversed, spoofed URL.
      {"evil\xe2\x80\xaegnp.example", "evil\\u{202e}gnp.example"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\xe2\x81\xa6" "x\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u{2066}x\\u{2067}\\u{2068}\\u{2069}"},
      {"a\xe2\x80\x8e" "b\xe2\x80\x8f" "c", "a\\u{200e}b\\u{200f}c"},
      {"\xd8\x9c!", "\\u{61c}!"},
      // Their neighbours stay as they are.
      {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
      {"cut\xe2\x80", "cut\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::utf8::escape_controls(c.in), c.out) << c.out;
}

TEST(Utf8, QuotedFormEscapesWhatIsNotPlainText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", R"("abc")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\r\tc\0"s, R"("a\nb\r\tc\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"c1\xc2\x85", R"("c1\u{85}")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\xff")"},
      {"cut\xe2\x82", R"("cut\xe2\x82")"},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::utf8::quoted(c.in), c.out) << c.out;
}

}  // namespace
