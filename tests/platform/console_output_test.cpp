// What the program writes reaches standard output whatever it is (a pipe or
// a file, not only a console), colours only where they are shown, and the
// console is set up for UTF-8.
#include "common/log.hpp"
#include "platform/terminal.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vx {
namespace {

// Standard output sent to a file while the object lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::filesystem::path& file) {
    std::fflush(stdout);
#ifdef _WIN32
    saved_ = ::_dup(_fileno(stdout));
    FILE* f = ::_wfopen(file.c_str(), L"wb");
    ::_dup2(_fileno(f), _fileno(stdout));
#else
    saved_ = ::dup(fileno(stdout));
    FILE* f = std::fopen(file.c_str(), "wb");
    ::dup2(fileno(f), fileno(stdout));
#endif
    std::fclose(f);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
#ifdef _WIN32
    ::_dup2(saved_, _fileno(stdout));
    ::_close(saved_);
#else
    ::dup2(saved_, fileno(stdout));
    ::close(saved_);
#endif
  }

 private:
  int saved_ = -1;
};

TEST(ConsoleOutput, LogLinesReachAFileWithColoursOnlyWhereShown) {
  vxtest::set_env("NO_COLOR", "");  // colours on, the default
  vxtest::TempDir tmp;
  const auto file = tmp.path() / "out.txt";
  {
    StdoutToFile redirect(file);
    ASSERT_TRUE(log::init(vx::term::log_colours_shown()));
    log::info("velmorix::test", "first line", {log::field("n", 1)});
    log::warn("velmorix::test", "second line");
    term::write_stdout("a console line\n");
  }
  const std::string out = vxtest::read_file(file);
  EXPECT_NE(out.find("first line n=1"), std::string::npos) << out;
  EXPECT_NE(out.find("second line"), std::string::npos) << out;
  EXPECT_NE(out.find("a console line"), std::string::npos) << out;
#ifdef _WIN32
  // A file shows no colour sequences: plain text.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_FALSE(term::stdout_is_colour_terminal());
#endif
}

#ifdef _WIN32
TEST(ConsoleOutput, AConsoleIsSetToUtf8AndVirtualTerminalMode) {
  // A console of our own (the test's output is a pipe).
  FreeConsole();
  if (!AllocConsole()) GTEST_SKIP() << "no console can be made here";
  const HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode) || GetConsoleOutputCP() == 0) {
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    FreeConsole();
    GTEST_SKIP() << "no working console here (Wine without a display)";
  }
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetConsoleOutputCP(437);
  term::prepare_console();
  EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  ASSERT_TRUE(GetConsoleMode(out, &mode));
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
    EXPECT_TRUE(term::stdout_is_colour_terminal());
  } else {
    EXPECT_FALSE(term::stdout_is_colour_terminal());  // a console without the mode stays plain
  }
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(out);
  FreeConsole();
}
#endif

}  // namespace
}  // namespace vx
