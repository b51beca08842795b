#pragma once
// Operating-system facilities the program needs beyond sockets and files.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vx::os {

// This system's name in messages.
#ifdef _WIN32
inline constexpr std::string_view kName = "Windows";
#else
inline constexpr std::string_view kName = "Linux";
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

// "<system message> (os error N)", the text shown for an operating-system error.
std::string error_text(const std::error_code& ec);
std::string error_text(int errnum);

// A peer or reader that went away shows up as an error of the write (EPIPE)
// instead of a signal that ends the process. No-op where there is none.
void ignore_broken_pipe_signal();

// Opens a URL in the user's default browser: the shell's "open" on Windows,
// xdg-open on Linux. Blocking; returns false when no launcher could be
// started. On Windows only web addresses (is_web_address) are handed over.
bool open_browser(const std::string& url);

// Whether `url` starts with "http://" or "https://" (any letter case) and
// has something after it.
bool is_web_address(std::string_view url);

}  // namespace vx::os
