/*
 * Gives tests a private scratch folder that is removed with everything in it, along with small
 * helpers to read files, list folders, set environment variables, point the program's
 * configuration home at a folder and read permission bits. TempDir makes its folder in the system
 * temp directory under a random name and deletes it in its destructor.
 */
#include "tests/support/temp_dir.hpp"

#include "platform/os.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vxtest {
namespace fs = std::filesystem;

// Each try turns 8 random bytes into 16 hex characters. create_directory returns false when the
// name already exists, which leads to another try, up to 100 in all. A failing random source ends
// the tries and leads to the throw.
TempDir::TempDir() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[8];
    if (!vx::os::random_bytes(r, sizeof r)) break;
    std::string name = "vx-test-";
    for (unsigned char c : r) name += "0123456789abcdef"[c >> 4], name += "0123456789abcdef"[c & 15];
    const fs::path p = fs::temp_directory_path() / name;
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      // owner_all (0700) limits the folder to its owner.
      fs::permissions(p, fs::perms::owner_all, ec);
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("no scratch folder could be made");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
    fs::permissions(it->path(), fs::perms::owner_all, ignored);
  }
  fs::remove_all(path_, ec);
}

// A missing or unreadable file gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorting makes the result independent of the order the directory returns. A missing folder
// throws.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

fs::path use_config_home(const fs::path& home) {
#ifdef _WIN32
  set_env("APPDATA", home.string());
  return home / "velmorix" / "velmorix" / "config";
#else
  set_env("XDG_CONFIG_HOME", home.string());
  return home / "velmorix";
#endif
}

// Returns 0 when the file cannot be examined. The 07777 mask keeps the setuid, setgid and sticky
// bits along with the permissions.
unsigned file_mode(const fs::path& p) {
#ifdef _WIN32
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return ec ? 0 : static_cast<unsigned>(st.permissions() & fs::perms::mask);
#else
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
#endif
}

}  // namespace vxtest
