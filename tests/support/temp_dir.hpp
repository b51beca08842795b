#pragma once
// Scratch folders and file checks the C++ tests share (every build).
#include <filesystem>
#include <string>
#include <vector>

namespace vxtest {

// A scratch folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

// The names of the entries of folder `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// Sets an environment variable of this process.
void set_env(const char* name, const std::string& value);

// The program's configuration folder when the per-user folders live under
// `home` (the test points XDG_CONFIG_HOME, or on Windows APPDATA, there).
std::filesystem::path use_config_home(const std::filesystem::path& home);

// Whether files carry POSIX permission bits (not on Windows, where the
// user's profile decides who may read them).
#ifdef _WIN32
inline constexpr bool kPosixModes = false;
#else
inline constexpr bool kPosixModes = true;
#endif
unsigned file_mode(const std::filesystem::path& p);  // permission bits (POSIX)

}  // namespace vxtest
