#pragma once
// File steps the program's stored files need: an atomic replace with a given
// mode, a folder for the user alone, and a bounded read. Every function
// throws vx::Error (platform/error.hpp) with the operating system's error
// text ("<message> (os error N)").
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::files {

// Writes `bytes` to a temporary file in path's folder, fsyncs it, gives it
// `mode` (POSIX; ignored on Windows), renames it over `path` and fsyncs the
// folder. Nothing of the old file is lost on failure. `perms::unknown` keeps
// the usual creation mode (0666 less the umask).
void write_atomic(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode);

// Creates `dir` (and missing parents) with mode 0700; an existing `dir` is
// given 0700.
void make_private_dir(const std::filesystem::path& dir);

// Creates the missing folders of `dir` with mode 0700; folders that exist
// keep their mode.
void create_dirs(const std::filesystem::path& dir);

// The whole file, or nullopt when it does not exist; a file larger than
// `limit` bytes is an error.
std::optional<std::string> read_bounded(const std::filesystem::path& path, std::size_t limit);

}  // namespace vx::files
