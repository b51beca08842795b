#include "common/log.hpp"

#include <gtest/gtest.h>

using vx::log::Filter;
using vx::log::Level;

TEST(LogFilter, DefaultAdmitsOwnModulesAtInfoOnly) {
  auto f = Filter::default_filter();
  EXPECT_TRUE(f.enabled("velmorix::tunnel", Level::Info));
  EXPECT_TRUE(f.enabled("velmorix::tunnel", Level::Error));
  EXPECT_FALSE(f.enabled("velmorix::tunnel", Level::Debug));
  EXPECT_FALSE(f.enabled("orvelline_protocol::session", Level::Error));
}

TEST(LogFilter, MostSpecificPrefixDecides) {
  auto f = Filter::parse("warn,velmorix=debug,velmorix::nat=error");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled("velmorix::tunnel", Level::Debug));
  EXPECT_FALSE(f->enabled("velmorix::nat", Level::Warn));
  EXPECT_TRUE(f->enabled("orvelline_protocol::session", Level::Warn));
  EXPECT_FALSE(f->enabled("orvelline_protocol::session", Level::Info));
}

TEST(LogFilter, RejectsUnparsableDirectives) {
  for (const char* text : {"velmorix=loud", "=info", "velmorix=info,bad target=debug", "a=b=c"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
  EXPECT_TRUE(Filter::parse("TRACE"));
  EXPECT_TRUE(Filter::parse("velmorix=info, orvelline_protocol::session=trace"));
}

TEST(LogFormat, FieldsFollowTheMessageAndControlsAreEscaped) {
  EXPECT_EQ(vx::log::format_line("tunnels disconnected gracefully", {}), "tunnels disconnected gracefully");
  EXPECT_EQ(vx::log::format_line("stream", {vx::log::field("id", 7), vx::log::field("path", "/a\x1b[2J")}),
            "stream id=7 path=/a\\e[2J");
}
