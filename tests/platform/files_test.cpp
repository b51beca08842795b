// The file steps: atomic replace with a mode, private folders, bounded reads.
// Errors are compared with the texts the platform layer gives for the code
// each system reports (errno on Linux, Win32 codes on Windows).
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"
#include "common/error.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vx {
namespace {

namespace fs = std::filesystem;
using vx::test::error_of;

// What each failure below reads like on this system.
struct Expected {
  std::string rename_onto_folder, missing_folder, file_as_folder, read_folder, temp_in_missing_folder;
};
Expected expected_errors() {
#ifdef _WIN32
  return {os::system_error_text(ERROR_ACCESS_DENIED), os::system_error_text(ERROR_PATH_NOT_FOUND),
          os::error_text(ENOTDIR), os::system_error_text(ERROR_ACCESS_DENIED), os::error_text(ENOENT)};
#else
  return {os::error_text(EISDIR), os::error_text(ENOENT), os::error_text(ENOTDIR), os::error_text(EISDIR),
          os::error_text(ENOENT)};
#endif
}

class Files : public ::testing::Test {
 protected:
#ifndef _WIN32
  Files() { old_umask = ::umask(022); }
  ~Files() override { ::umask(old_umask); }
#endif
  static unsigned mode_of(const fs::path& p) { return vxtest::file_mode(p); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<std::string> names() const { return vxtest::names_in(dir); }

  vxtest::TempDir tmp;
  const fs::path dir = tmp.path();
  const Expected errors = expected_errors();
#ifndef _WIN32
  mode_t old_umask;
#endif
};

TEST_F(Files, WriteAtomicReplacesWholeWithTheModeAskedFor) {
  const fs::path f = dir / "data.json";
#ifndef _WIN32
  ::umask(077);  // the mode asked for is not narrowed by the umask
#endif
  files::write_atomic(f, "first", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(slurp(f), "first");
  if (vxtest::kPosixModes) EXPECT_EQ(mode_of(f), 0640u);
  files::write_atomic(f, std::string("se\0cond", 7), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(slurp(f), std::string("se\0cond", 7));
  if (vxtest::kPosixModes) EXPECT_EQ(mode_of(f), 0600u);
  files::write_atomic(f, "", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(slurp(f), "");
  EXPECT_EQ(names(), std::vector<std::string>{"data.json"});  // no temporary file left
}

#ifndef _WIN32  // creation modes and the umask are POSIX
TEST_F(Files, WriteAtomicWithUnknownModeUsesTheCreationMode) {
  const fs::path f = dir / "plain";
  files::write_atomic(f, "x", fs::perms::unknown);
  EXPECT_EQ(mode_of(f), 0644u);  // 0666 less the umask 022
  ::umask(027);
  files::write_atomic(f, "y", fs::perms::unknown);
  EXPECT_EQ(mode_of(f), 0640u);
}
#endif

TEST_F(Files, FailedWriteAtomicLosesNothing) {
  // The target is a folder: the rename fails, the folder and its file stay,
  // and the temporary file is gone.
  const fs::path target = dir / "busy";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "kept";
  auto e = error_of([&] { files::write_atomic(target, "new", fs::perms::owner_read | fs::perms::owner_write); });
  EXPECT_EQ(e.message(), errors.rename_onto_folder);
  EXPECT_EQ(slurp(target / "inside"), "kept");
  EXPECT_EQ(names(), std::vector<std::string>{"busy"});
  // A missing folder: the OS error, nothing created.
  e = error_of([&] { files::write_atomic(dir / "nope" / "f", "x", fs::perms::unknown); });
  EXPECT_EQ(e.message(), errors.missing_folder);
  EXPECT_EQ(names(), std::vector<std::string>{"busy"});
}

TEST_F(Files, PrivateDirIsCreatedAndTightened) {
  const fs::path nested = dir / "a" / "b" / "c";
  files::make_private_dir(nested);
  EXPECT_TRUE(fs::is_directory(nested));
  // A plain file where a folder should be: the OS error.
  std::ofstream(dir / "file") << "x";
  auto e = error_of([&] { files::make_private_dir(dir / "file" / "sub"); });
  EXPECT_EQ(e.message(), errors.file_as_folder);
  if (!vxtest::kPosixModes) return;

  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);

  const fs::path open = dir / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  files::make_private_dir(open);
  EXPECT_EQ(mode_of(open), 0700u);

  // create_dirs makes missing folders private but leaves existing ones alone.
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  files::create_dirs(open / "sub");
  EXPECT_EQ(mode_of(open), 0750u);
  EXPECT_EQ(mode_of(open / "sub"), 0700u);
}

TEST_F(Files, ReadBoundedReadsWholeFilesUpToTheLimit) {
  EXPECT_EQ(files::read_bounded(dir / "missing", 10), std::nullopt);
  EXPECT_EQ(files::read_bounded(dir / "missing" / "deeper", 10), std::nullopt);

  const std::string big(200000, 'z');  // several read calls
  std::ofstream(dir / "big", std::ios::binary) << big;
  EXPECT_EQ(files::read_bounded(dir / "big", big.size()), big);
  auto e = error_of([&] { files::read_bounded(dir / "big", big.size() - 1); });
  EXPECT_EQ(e.message(), os::error_text(EFBIG));

  std::ofstream(dir / "empty");
  EXPECT_EQ(files::read_bounded(dir / "empty", 0), std::string());

  e = error_of([&] { files::read_bounded(dir, 100); });
  EXPECT_EQ(e.message(), errors.read_folder);
}

TEST_F(Files, TempFileIsRemovedUnlessKept) {
  fs::path first, kept;
  {
    files::TempFile t(dir, ".stage-");
    first = t.path();
    EXPECT_EQ(first.parent_path(), dir);
    EXPECT_EQ(first.filename().string().rfind(".stage-", 0), 0u);
    if (vxtest::kPosixModes) EXPECT_EQ(mode_of(first), 0600u);
    // A duplicate handle writes to the same file; reads at an offset see it.
    files::File dup = t.file().duplicate();
    EXPECT_EQ(dup.write_all("hello, "), 0);
    EXPECT_EQ(t.file().write_all("world"), 0);
    char buf[16] = {};
    EXPECT_EQ(t.file().read_at(7, buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    dup.close();
    files::TempFile other(dir, ".stage-");
    EXPECT_NE(other.path(), first);
    kept = other.path();
    other.keep();
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(kept));
  // A folder that does not exist: the OS error.
  auto e = error_of([&] { files::TempFile t(dir / "missing", "x-"); });
  EXPECT_EQ(e.message(), errors.temp_in_missing_folder);
}

}  // namespace
}  // namespace vx
