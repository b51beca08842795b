#include "platform/os.hpp"

#include <csignal>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace vx::os {

std::string error_text(int errnum) {
  return std::system_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return error_text(ec.value());
  return ec.message();
}

#ifdef _WIN32
bool looks_like_executable(std::string_view head) { return head.size() >= 2 && head.substr(0, 2) == "MZ"; }

void ignore_broken_pipe_signal() {}

bool open_browser(const std::string& url) {
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return r > 32;
}
#else
bool looks_like_executable(std::string_view head) {
  return head.size() >= 4 && head.substr(0, 4) == std::string_view("\x7f" "ELF", 4);
}

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

bool open_browser(const std::string& url) {
  // The URL goes to xdg-open as one argument; no shell is involved.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

}  // namespace vx::os
