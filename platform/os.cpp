#include "platform/os.hpp"

#include "platform/paths.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace vx::os {

namespace {
unsigned read_le(std::string_view s, std::size_t at, int bytes) {
  unsigned v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
unsigned read_be(std::string_view s, std::size_t at, int bytes) {
  unsigned v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
}  // namespace

std::optional<std::string> executable_machine(std::string_view head) {
#ifdef _WIN32
  // "MZ", the offset of the PE header at 0x3C, "PE\0\0", then the machine.
  if (head.size() < 0x40 || head.substr(0, 2) != "MZ") return std::nullopt;
  const std::size_t pe = read_le(head, 0x3C, 4);
  if (pe > head.size() || head.size() - pe < 6 || head.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
    return std::nullopt;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "pe/%x", read_le(head, pe + 4, 2));
  return std::string(buf);
#else
  // e_ident: magic, EI_CLASS, EI_DATA; e_machine at offset 18.
  if (head.size() < 20 || !looks_like_executable(head)) return std::nullopt;
  const unsigned cls = static_cast<unsigned char>(head[4]);
  const unsigned data = static_cast<unsigned char>(head[5]);
  if ((cls != 1 && cls != 2) || (data != 1 && data != 2)) return std::nullopt;
  const unsigned machine = data == 1 ? read_le(head, 18, 2) : read_be(head, 18, 2);
  return "elf/" + std::to_string(cls) + "/" + std::to_string(data) + "/" + std::to_string(machine);
#endif
}

std::optional<std::string> this_program_machine() {
  const auto exe = paths::current_executable();
  if (!exe) return std::nullopt;
  std::ifstream in(*exe, std::ios::binary);
  std::string head(kExecutableHeadSize, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return executable_machine(head);
}

std::string error_text(int errnum) {
  return std::system_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return error_text(ec.value());
  return ec.message();
}

bool is_web_address(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      const char c = url[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

#ifdef _WIN32
bool looks_like_executable(std::string_view head) { return head.size() >= 2 && head.substr(0, 2) == "MZ"; }

void ignore_broken_pipe_signal() {}

bool open_browser(const std::string& url) {
  // The shell's "open" runs whatever the text names: only web addresses go.
  if (!is_web_address(url)) return false;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url.data(), static_cast<int>(url.size()), nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), wide.data(), n);
  // Shell extensions may use COM; this thread (a blocking-pool one) gets it
  // for the call.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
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
