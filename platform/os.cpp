/*
 * Gives one interface to operating-system calls, with most functions having a Windows body and a
 * Linux body chosen at compile time. Executable headers are read through small little- and
 * big-endian field readers to name the machine a binary targets, and this_program_machine feeds
 * the running program's own first bytes into that parser. Error codes become text through
 * with_number, which every error path here ends in except categories other than generic and
 * system. The remaining functions stand alone: argument conversion, random bytes, thread CPU time,
 * broken-pipe handling and launching a browser.
 */
#include "platform/os.hpp"

#include "common/ascii.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <cstdint>
#include <cstring>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#include <bcrypt.h>
#include <shellapi.h>
#else
#include <sys/random.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace vx::os {

namespace {
// Reads `bytes` bytes starting at `at`, with the lowest-addressed byte least significant: bytes
// 0x34 0x12 give 0x1234. The caller must have checked that the range lies within `s`.
unsigned read_le(std::string_view s, std::size_t at, int bytes) {
  unsigned v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
// The same, with the first byte most significant: bytes 0x12 0x34 give 0x1234.
[[maybe_unused]] unsigned read_be(std::string_view s, std::size_t at, int bytes) {
  unsigned v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
}  // namespace

std::optional<std::string> executable_machine(std::string_view head) {
#ifdef _WIN32
  // "MZ", the offset of the PE header at 0x3C, "PE\0\0", then the machine.
  if (head.size() < 0x40 || head.substr(0, 2) != "MZ") return std::nullopt;
  // The header offset is read little-endian from 0x3C. The check below requires pe <= size before
  // subtracting, so the signature and the two-byte machine field after it are known to lie within
  // `head` without forming a sum.
  const std::size_t pe = read_le(head, 0x3C, 4);
  if (pe > head.size() || head.size() - pe < 6 || head.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
    return std::nullopt;
  }
  char buf[16];
  // The machine field is printed in hex, so 0x8664 gives "pe/8664".
  std::snprintf(buf, sizeof buf, "pe/%x", read_le(head, pe + 4, 2));
  return std::string(buf);
#else
  // e_ident: magic, EI_CLASS, EI_DATA; e_machine at offset 18.
  if (head.size() < 20 || !looks_like_executable(head)) return std::nullopt;
  // Byte 4 is the class (1 or 2) and byte 5 the byte order (1 little, 2 big); any other value
  // rejects the header.
  const unsigned cls = static_cast<unsigned char>(head[4]);
  const unsigned data = static_cast<unsigned char>(head[5]);
  if ((cls != 1 && cls != 2) || (data != 1 && data != 2)) return std::nullopt;
  // e_machine is read in the file's own byte order, so a big-endian binary still gives the right
  // number; class 2, order 1, machine 62 gives "elf/2/1/62".
  const unsigned machine = data == 1 ? read_le(head, 18, 2) : read_be(head, 18, 2);
  return "elf/" + std::to_string(cls) + "/" + std::to_string(data) + "/" + std::to_string(machine);
#endif
}

std::optional<std::string> this_program_machine() {
  const auto exe = paths::current_executable();
  if (!exe) return std::nullopt;
  std::ifstream in(*exe, std::ios::binary);
  // Up to kExecutableHeadSize bytes are read and the string is trimmed to what arrived. A short
  // file, or one that failed to open, gives a short or empty head, which executable_machine
  // rejects when it lacks the fields it needs.
  std::string head(kExecutableHeadSize, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return executable_machine(head);
}

namespace {
// Trailing newlines, carriage returns and spaces are dropped before the number is added: "No such
// file\n" with 2 gives "No such file (os error 2)".
std::string with_number(std::string text, int code) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text + " (os error " + std::to_string(code) + ")";
}
}  // namespace

std::string error_text(int errnum) { return with_number(std::generic_category().message(errnum), errnum); }

std::string error_text(const std::error_code& ec) {
  // Any other category keeps its own message, with no number appended.
  if (ec.category() == std::generic_category()) return error_text(ec.value());
  if (ec.category() == std::system_category()) return system_error_text(ec.value());
  return ec.message();
}

bool is_web_address(std::string_view url) {
  // Something must follow the scheme.
  auto starts = [&](std::string_view prefix) {
    return url.size() > prefix.size() && ascii::starts_with_nocase(url, prefix);
  };
  return starts("http://") || starts("https://");
}

#ifdef _WIN32
std::string from_wide(std::wstring_view text) {
  // The first call measures the output and the second fills it; empty input returns early without
  // either call.
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string system_error_text(int code) {
  wchar_t* buf = nullptr;
  // ALLOCATE_BUFFER has the system allocate the text and store its address through `buf`, hence
  // the cast of its address; it is released with LocalFree below. MAX_WIDTH_MASK ignores the line
  // breaks in the message text.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                 nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // When the system has no message for the code, the text is "Unknown error", still followed by
  // the number.
  std::string text = n > 0 ? from_wide(std::wstring_view(buf, n)) : "Unknown error";
  if (buf) LocalFree(buf);
  return with_number(std::move(text), code);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int n = 0;
  // The system re-splits the wide command line; argv is used only when that fails, with null
  // entries taken as empty strings.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (!wide) {
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
  }
  args.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(from_wide(wide[i]));
  LocalFree(wide);
  return args;
}

bool looks_like_executable(std::string_view head) { return head.size() >= 2 && head.substr(0, 2) == "MZ"; }

void ignore_broken_pipe_signal() {}

std::optional<std::chrono::nanoseconds> thread_cpu_time() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return std::nullopt;
  // A FILETIME holds two 32-bit halves. Kernel and user time are summed and scaled from 100 ns
  // ticks, so 10,000,000 ticks give one second.
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);  // 100 ns units
}

bool random_bytes(void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    // Requests go in chunks of at most 1 MiB (1 << 20 bytes), each cast to the ULONG length the
    // call takes; a request of 3 MiB and one byte takes four calls.
    const auto n = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 20));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += n;
    size -= n;
  }
  return true;
}

bool open_browser(const std::string& url) {
  // The shell's "open" runs whatever the text names: only web addresses go.
  if (!is_web_address(url)) return false;
  const std::wstring wide = to_wide(url);
  if (wide.empty()) return false;
  // Shell extensions may use COM; this thread (a blocking-pool one) gets it
  // for the call.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  // ShellExecuteW returns a value above 32 on success and a value at or below 32 on failure.
  return r > 32;
}
#else
// On Linux the system's own numbering is errno, so this is error_text.
std::string system_error_text(int code) { return error_text(code); }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

bool looks_like_executable(std::string_view head) {
  return head.size() >= 4 && head.substr(0, 4) == std::string_view("\x7f" "ELF", 4);
}

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

std::optional<std::chrono::nanoseconds> thread_cpu_time() {
  timespec ts{};
  // The seconds and nanoseconds of the thread's CPU clock are added into one duration.
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool random_bytes(void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    // getrandom may return fewer bytes than asked, so the loop advances by what it got. EINTR
    // retries; any other error fails the whole fill.
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool open_browser(const std::string& url) {
  // The URL goes to xdg-open as one argument; no shell is involved. What
  // the launcher and the programs it tries print (or read) is theirs: its
  // standard streams are /dev/null, never the program's console.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // Each file action must register. Once one fails, `ready` stays false and nothing is spawned,
  // though the actions are still destroyed.
  bool ready = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    ready = ready && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0) == 0;
  }
  pid_t pid = 0;
  const bool started =
      ready && posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char* const*>(argv), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return false;
  int status = 0;
  // Waits for the launcher itself, retrying on EINTR; only a normal exit with status 0 counts as
  // success.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

}  // namespace vx::os
