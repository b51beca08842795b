// The per-user folders: the roaming application data folder on Windows (the
// APPDATA variable, else the known folder), the XDG folders on Linux; the
// program's own executable.
#include "platform/paths.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vx {
namespace {

namespace fs = std::filesystem;

TEST(Paths, FoldersFollowTheUsersVariablesElseTheSystemsDefault) {
  vxtest::TempDir tmp;
#ifdef _WIN32
  vxtest::set_env("APPDATA", tmp.path().string());
  EXPECT_EQ(paths::config_dir(), tmp.path() / "velmorix" / "velmorix" / "config");
  EXPECT_EQ(paths::data_dir(), tmp.path() / "velmorix" / "velmorix" / "data");
  // Without the variable (or with a relative one) the known folder answers.
  for (const char* value : {"", "relative\\folder"}) {
    vxtest::set_env("APPDATA", value);
    const auto config = paths::config_dir();
    ASSERT_TRUE(config) << value;
    EXPECT_TRUE(config->is_absolute()) << config->string();
    EXPECT_EQ(config->parent_path().parent_path().filename(), "velmorix");
    EXPECT_EQ(config->filename(), "config");
  }
#else
  vxtest::set_env("XDG_CONFIG_HOME", (tmp.path() / "c").string());
  vxtest::set_env("XDG_DATA_HOME", (tmp.path() / "d").string());
  EXPECT_EQ(paths::config_dir(), tmp.path() / "c" / "velmorix");
  EXPECT_EQ(paths::data_dir(), tmp.path() / "d" / "velmorix");
  vxtest::set_env("XDG_CONFIG_HOME", "relative");
  vxtest::set_env("HOME", tmp.path().string());
  EXPECT_EQ(paths::config_dir(), tmp.path() / ".config" / "velmorix");
#endif
}

TEST(Paths, ThePreviousExecutableSitsBesideTheProgram) {
  const fs::path exe = fs::path("folder") / "velmorix.exe";
#ifdef _WIN32
  EXPECT_EQ(paths::old_executable_path(exe), fs::path("folder") / "old.exe");
#else
  EXPECT_EQ(paths::old_executable_path(exe), fs::path("folder") / "velmorix.exe.old");
#endif
  const auto self = paths::current_executable();
  ASSERT_TRUE(self);
  EXPECT_TRUE(fs::exists(*self)) << self->string();
}

TEST(Paths, TheProgramsOwnPathAsUtf8Text) {
  const auto self = paths::current_executable();
  ASSERT_TRUE(self);
  // Read back as UTF-8 by the standard library, the text names the same file.
  const std::string text = paths::current_executable_text();
  EXPECT_EQ(fs::path(std::u8string(text.begin(), text.end())), *self) << text;
  EXPECT_NE(text.find("platform_test"), std::string::npos) << text;
}

}  // namespace
}  // namespace vx
