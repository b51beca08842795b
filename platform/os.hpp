#pragma once
// Operating-system facilities the program needs beyond sockets and files.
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

// "<system message> (os error N)", the text shown for an operating-system error.
std::string error_text(const std::error_code& ec);
std::string error_text(int errnum);

// A peer or reader that went away shows up as an error of the write (EPIPE)
// instead of a signal that ends the process. No-op where there is none.
void ignore_broken_pipe_signal();

// Opens a URL in the user's default browser (xdg-open on Linux). Blocking;
// returns false when no launcher could be started.
bool open_browser(const std::string& url);

}  // namespace vx::os
