// Styling of console pieces and the colouring rule of the environment.
#include "orvelline-client/src/console/console.hpp"
#include "platform/terminal.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace {

using vx::console::Color;
using vx::console::paint;
namespace c = vx::console;

// With colours on, each case expects the opening sequence to carry the style codes first, in the
// fixed order bold, dimmed, underline, and the colour code last, all joined by ';'. For example,
// kBold with Red gives "\x1b[1;31m". A piece with Color::None and kPlain gets no escape at all,
// while empty text with a colour still gets both the opening and the reset.
TEST(ConsolePaint, EscapeSequencesAreExact) {
  struct Case {
    std::string text;
    Color color;
    // A bit set of the c::k style flags OR-ed together; kPlain is the empty set.
    unsigned styles;
    std::string want;
  } cases[] = {
      {"Error:", Color::Red, c::kBold, "\x1b[1;31mError:\x1b[0m"},
      {"dim", Color::None, c::kDimmed, "\x1b[2mdim\x1b[0m"},
      {"url", Color::BrightCyan, c::kUnderline, "\x1b[4;96murl\x1b[0m"},
      {"all", Color::BrightWhite, c::kBold | c::kDimmed | c::kUnderline, "\x1b[1;2;4;97mall\x1b[0m"},
      {"[x]", Color::BrightYellow, c::kPlain, "\x1b[93m[x]\x1b[0m"},
      {"plain", Color::None, c::kPlain, "plain"},
      {"", Color::Green, c::kPlain, "\x1b[32m\x1b[0m"},
      // A reset inside the text re-opens the piece's style behind it.
      {"a\x1b[0mb", Color::Yellow, c::kBold, "\x1b[1;33ma\x1b[0m\x1b[1;33mb\x1b[0m"},
  };
  // Each case is checked twice, so the last argument of paint, not the colour or styles, decides
  // whether any escape is written.
  for (const auto& k : cases) {
    EXPECT_EQ(paint(k.text, k.color, k.styles, true), k.want);
    // With colours off, the text comes back byte for byte, including any reset sequence it already
    // holds.
    EXPECT_EQ(paint(k.text, k.color, k.styles, false), k.text);
  }
}

// The tunnel block's Local line names where the tunnel relays to.
TEST(ConsoleLocalAddress, SchemeOfTheTunnelAndTheHostRelayedTo) {
  struct Case {
    const char* protocol;
    const char* host;
    std::uint16_t port;
    const char* want;
  } cases[] = {
      {"http", "127.0.0.1", 3000, "http://localhost:3000"},
      {"https", "127.0.0.1", 443, "http://localhost:443"},
      {"tcp", "127.0.0.1", 9000, "tcp://localhost:9000"},
      {"http", "127.0.0.2", 3000, "http://127.0.0.2:3000"},
      {"http", "localhost", 8080, "http://localhost:8080"},
      {"http", "web.internal", 80, "http://web.internal:80"},
      {"http", "::1", 3000, "http://[::1]:3000"},
      {"tcp", "fe80::1%eth0", 22, "tcp://[fe80::1%eth0]:22"},
      {"http", "[::1]", 3000, "http://[::1]:3000"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(vx::local_address(k.protocol, k.host, k.port), k.want) << k.protocol << " " << k.host;
  }
}

// The cases show the order of the rule. A set CLICOLOR_FORCE that is not "0" (even an empty one)
// turns colours on without a terminal and wins over NO_COLOR. Otherwise any NO_COLOR, even an
// empty one, turns them off. CLICOLOR=0 turns them off on a terminal, and in all other cases the
// terminal decides.
TEST(ConsoleColors, RuleOfTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    bool tty;
    bool want;
  } cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{{"CLICOLOR_FORCE", "1"}}, false, true},
      {{{"CLICOLOR_FORCE", ""}}, false, true},
      {{{"CLICOLOR_FORCE", "0"}}, false, false},
      {{{"CLICOLOR_FORCE", "0"}}, true, true},
      {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, true},
      {{{"NO_COLOR", ""}}, true, false},
      {{{"NO_COLOR", "1"}}, true, false},
      {{{"NO_COLOR", ""}, {"CLICOLOR_FORCE", "1"}}, false, true},
      {{{"CLICOLOR", "0"}}, true, false},
      {{{"CLICOLOR", "1"}}, true, true},
      {{{"CLICOLOR", "1"}}, false, false},
      {{{"CLICOLOR", ""}}, true, true},
  };
  for (const auto& k : cases) {
    // Gives nullopt for an absent name, so the rule can tell an unset variable from one set to the
    // empty string.
    auto getenv = [&](const char* name) -> std::optional<std::string> {
      auto it = k.env.find(name);
      if (it == k.env.end()) return std::nullopt;
      return it->second;
    };
    std::string desc;
    // Builds the environment into the failure message, because the case table has no names.
    for (const auto& [n, v] : k.env) desc += n + "=" + v + " ";
    EXPECT_EQ(c::decide_colors(getenv, k.tty), k.want) << desc << "tty=" << k.tty;
  }
}

TEST(ConsoleTime, TimestampIsTwentyFourHourClock) {
  // Hours run from 00 to 23 and minutes and seconds from 00 to 59; the pattern rejects a 12-hour
  // clock or a missing leading zero.
  EXPECT_TRUE(std::regex_match(c::timestamp(), std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]")));
  // The separator line is exactly 150 bytes long.
  EXPECT_EQ(c::rule().size(), 150u);
}

}  // namespace
