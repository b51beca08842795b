#pragma once
// Operating-system facilities the program needs beyond sockets and files.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vx::os {

// This system's name in messages, and whether it is Windows (for steps only
// Windows has, decided where they are written).
#ifdef _WIN32
inline constexpr std::string_view kName = "Windows";
inline constexpr bool kIsWindows = true;
#else
inline constexpr std::string_view kName = "Linux";
inline constexpr bool kIsWindows = false;
#endif

// Whether `head` (the first bytes of a file) starts like an executable of
// this system ("MZ" on Windows, ELF elsewhere).
bool looks_like_executable(std::string_view head);

// How many leading bytes executable_machine needs at most.
inline constexpr std::size_t kExecutableHeadSize = 4096;

// The machine an executable is built for, from its first bytes: ELF class,
// byte order and e_machine ("elf/2/1/62" for x86-64), or the PE machine
// field on Windows ("pe/8664"). Nothing when the header is not one of this
// system's or is cut short.
std::optional<std::string> executable_machine(std::string_view head);

// The machine of the running program itself (its own executable read),
// when it can be told.
std::optional<std::string> this_program_machine();

// "<message> (os error N)", the text shown for an operating-system error.
// error_text(int): an errno value, with the C library's text.
// system_error_text: a code of the system's own numbering, with the system's
// text (Linux: errno; Windows: a Win32 or Winsock code, the system message
// table in UTF-8).
// error_text(error_code): the generic category as errno, the system category
// as the system's own code, any other category its own message.
std::string error_text(int errnum);
std::string system_error_text(int code);
std::string error_text(const std::error_code& ec);

// The program's arguments in UTF-8: on Windows the wide command line
// converted (argv there is in the ANSI code page), elsewhere argv itself.
std::vector<std::string> utf8_arguments(int argc, char** argv);

#ifdef _WIN32
// UTF-16 and UTF-8 both ways; what does not convert becomes U+FFFD.
std::string from_wide(std::wstring_view text);
std::wstring to_wide(std::string_view text);
#endif

// Fills `data` with `size` bytes from the system's random source (getrandom
// on Linux, the system-preferred generator of BCrypt on Windows). False when
// the source fails.
bool random_bytes(void* data, std::size_t size);

// CPU time the calling thread has used so far (user and system); nothing
// when the system cannot tell.
std::optional<std::chrono::nanoseconds> thread_cpu_time();

// A peer or reader that went away shows up as an error of the write (EPIPE)
// instead of a signal that ends the process. No-op where there is none.
void ignore_broken_pipe_signal();

// Opens a URL in the user's default browser: the shell's "open" on Windows,
// xdg-open on Linux (its standard streams /dev/null: nothing it prints
// reaches the console). Blocking; returns false when no launcher could be
// started or it reported failure. On Windows only web addresses
// (is_web_address) are handed over.
bool open_browser(const std::string& url);

// Whether `url` starts with "http://" or "https://" (any letter case) and
// has something after it.
bool is_web_address(std::string_view url);

}  // namespace vx::os
