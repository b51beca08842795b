#pragma once
// Operating-system facilities the program needs beyond sockets and files.
#include <string>
#include <system_error>

namespace vx::os {

// "<system message> (os error N)", the text shown for an operating-system error.
std::string error_text(const std::error_code& ec);
std::string error_text(int errnum);

// Opens a URL in the user's default browser (xdg-open on Linux). Blocking;
// returns false when no launcher could be started.
bool open_browser(const std::string& url);

}  // namespace vx::os
