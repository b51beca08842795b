#pragma once
// Per-user folders of the program and the location of its own executable.
#include <filesystem>
#include <optional>
#include <string>

namespace vx::paths {

// The project's per-user folders (organisation and application "velmorix").
// Windows: %APPDATA%\velmorix\velmorix\{config,data}.
// Linux: $XDG_CONFIG_HOME/velmorix (else ~/.config/velmorix) and
// $XDG_DATA_HOME/velmorix (else ~/.local/share/velmorix).
// Absent when no home folder can be determined.
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> data_dir();

// The running program's executable, resolved.
std::optional<std::filesystem::path> current_executable();
// The same as UTF-8 text (on Windows the wide path converted, a character
// that does not convert becoming U+FFFD); empty when unknown.
std::string current_executable_text();

// The name kept for the previous executable after a self-update, beside the
// executable: "old.exe" on Windows, "<executable name>.old" elsewhere.
std::filesystem::path old_executable_path(const std::filesystem::path& exe);

}  // namespace vx::paths
