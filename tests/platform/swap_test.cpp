// The swap of the executable: the new program takes the executable's place
// with its mode, the previous one is kept, and a failed step leaves the
// program where it was.
#include "common/error.hpp"
#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view data, fs::perms mode = static_cast<fs::perms>(0644)) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }
  fs::permissions(p, mode);
}

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(exe, "old program", static_cast<fs::perms>(0751));
    write_file(staged, "new program", static_cast<fs::perms>(0600));
  }
  std::vector<std::string> names() const { return vxtest::names_in(dir); }
  vxtest::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path exe = dir / "velmorix";
  const fs::path old = dir / "velmorix.old";
  const fs::path staged = dir / ".velmorix.download-test";
};

TEST_F(Swap, InstallsWithTheOldModeAndKeepsThePrevious) {
  write_file(old, "leftover from an earlier update");
  vx::files::swap_executable(exe, staged, old);
  EXPECT_EQ(vxtest::read_file(exe), "new program");
  if (vxtest::kPosixModes) EXPECT_EQ(vxtest::file_mode(exe), 0751u);
  EXPECT_EQ(vxtest::read_file(old), "old program");
  EXPECT_EQ(names(), (std::vector<std::string>{"velmorix", "velmorix.old"}));
}

TEST_F(Swap, MissingNewFileLeavesTheProgramInPlace) {
  fs::remove(staged);
  try {
    vx::files::swap_executable(exe, staged, old);
    FAIL() << "no error";
  } catch (const vx::Error& e) {
    EXPECT_EQ(e.message(), "failed to write new executable");
  }
  EXPECT_EQ(vxtest::read_file(exe), "old program");
  if (vxtest::kPosixModes) EXPECT_EQ(vxtest::file_mode(exe), 0751u);
}

TEST_F(Swap, NewFileThatCannotTakeThePlaceRestoresTheProgram) {
  // The staged file is a directory holding a file: it cannot be renamed
  // over the executable (on Windows not even opened to be flushed).
  fs::remove(staged);
  fs::create_directory(staged);
  write_file(staged / "x", "x");
  try {
    vx::files::swap_executable(exe, staged, old);
    FAIL() << "no error";
  } catch (const vx::Error& e) {
    EXPECT_EQ(e.message(), "failed to write new executable");
    EXPECT_GE(e.chain().size(), 2u);
  }
  EXPECT_EQ(vxtest::read_file(exe), "old program");
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(Swap, OldPathThatCannotBeReplacedStopsBeforeAnyChange) {
  fs::create_directory(old);
  write_file(old / "keep", "x");
  try {
    vx::files::swap_executable(exe, staged, old);
    FAIL() << "no error";
  } catch (const vx::Error& e) {
    EXPECT_EQ(e.message(), "failed to rename current executable");
  }
  EXPECT_EQ(vxtest::read_file(exe), "old program");
  EXPECT_TRUE(fs::exists(old / "keep"));
}

}  // namespace
