#pragma once
// File steps the program's stored files need: an atomic replace with a given
// mode, a folder for the user alone, and a bounded read. Every function
// throws vx::Error (common/error.hpp) with the operating system's error
// text ("<message> (os error N)").
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::files {

// Writes `bytes` to a temporary file in path's folder, fsyncs it, gives it
// `mode`, renames it over `path` and fsyncs the folder. Nothing of the old
// file is lost on failure. `perms::unknown` keeps the usual creation mode
// (0666 less the umask). On Windows a mode with no group or others bits
// (0600) makes the file the user's alone from its creation (an access list
// of that one user, nothing inherited); any other mode leaves the access its
// folder gives.
void write_atomic(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode);

// Creates `dir` (and missing parents) with mode 0700; an existing `dir` is
// given 0700. On Windows "mode 0700" here and below is an access list of the
// user alone, inherited by what is made inside, with nothing inherited from
// above.
void make_private_dir(const std::filesystem::path& dir);

// Creates the missing folders of `dir` with mode 0700; folders that exist
// keep their mode.
void create_dirs(const std::filesystem::path& dir);

// The whole file, or nullopt when it does not exist; a file larger than
// `limit` bytes is an error.
std::optional<std::string> read_bounded(const std::filesystem::path& path, std::size_t limit);

// An open file that closes itself; move-only.
class File {
 public:
  File() noexcept = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const noexcept { return fd_ >= 0; }
  // A second handle on the same open file, closed independently.
  File duplicate() const;
  // Writes all of `bytes` at the current position. Returns the operating
  // system's error number of a failed write, 0 when everything was written.
  int write_all(std::string_view bytes) noexcept;
  // Reads up to `size` bytes at `offset` without moving the position;
  // returns how many were read (fewer only at the end of the file).
  std::size_t read_at(std::uint64_t offset, char* data, std::size_t size) const;
  // Closes now, reporting a failure of the close.
  void close();

 private:
  friend class TempFile;
  explicit File(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// A new, empty file in `dir` named `stem` plus a unique suffix, open for
// reading and writing. It is removed when the object goes, unless keep()
// was called, and also when SIGINT, SIGTERM or SIGHUP ends the process while
// it exists (POSIX).
class TempFile {
 public:
  TempFile(const std::filesystem::path& dir, const std::string& stem);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  File& file() noexcept { return file_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // The file stays where it is (it was renamed into place).
  void keep() noexcept;

 private:
  File file_;
  std::filesystem::path path_;
  int signal_slot_ = -1;
};

// Replaces the executable `exe` by the complete file `staged` (in the same
// folder): gives it the mode of `exe` and syncs it to disk, keeps the
// previous executable at `old` (a second name where the file system allows,
// else moved there), renames `staged` over `exe` and syncs the folder; when
// a step fails, the previous executable is put back. Throws vx::Error with
// "failed to rename current executable" or "failed to write new executable"
// over the operating system's error.
void swap_executable(const std::filesystem::path& exe, const std::filesystem::path& staged,
                     const std::filesystem::path& old);

}  // namespace vx::files
