#pragma once
// Which names can be one ordinary file in a folder, by the rules of Linux and
// of Windows. Names that come from elsewhere (a peer, a server) are checked
// with it before they are joined to a folder's path.
#include <string_view>

namespace vx::files {

enum class NameRules { posix, windows };

#ifdef _WIN32
inline constexpr NameRules kNameRules = NameRules::windows;
#else
inline constexpr NameRules kNameRules = NameRules::posix;
#endif

// Whether `name` (UTF-8) is one plain file-name component that `rules` let
// be an ordinary file: not empty, not "." or "..", no "/" and no NUL. The
// Windows rules also refuse "\", ":", the control characters and < > " | ? *;
// a name ending in a dot or a blank (the system drops them, so the file would
// get another name); and the device names CON, PRN, AUX, NUL, COM1-COM9 and
// LPT1-LPT9 (also with the digits ¹ ² ³), in any letter case, alone or before
// an extension or blanks ("con.key", "NUL .pem").
bool is_plain_file_name(std::string_view name, NameRules rules = kNameRules);

}  // namespace vx::files
