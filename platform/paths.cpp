/*
 * Finds the per-user configuration and data folders and the running program's own executable, with
 * a Windows body and a Linux body for each. Environment variables are tried first through
 * env_path, which accepts only a non-empty absolute path. Failing that, the Linux code falls back
 * to the home folder and the Windows code to the known-folder API.
 */
#include "platform/paths.hpp"

#include "platform/os.hpp"

#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace vx::paths {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v) {
    std::filesystem::path p(v);
    if (p.is_absolute()) return p;
  }
  return std::nullopt;
}

#ifndef _WIN32
std::optional<std::filesystem::path> home_dir() {
  if (auto h = env_path("HOME")) return h;
  // Without a usable HOME, the home folder in the user's password entry is used, provided it is
  // non-empty.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}
#endif

}  // namespace

#ifdef _WIN32
namespace {
// The roaming application data folder: APPDATA (which the system sets to
// it, and tests point elsewhere), else the known-folder API.
std::optional<std::filesystem::path> roaming_app_data() {
  if (auto a = env_path("APPDATA")) return a;
  PWSTR path = nullptr;
  std::optional<std::filesystem::path> found;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path))) {
    found = std::filesystem::path(path);
  }
  // The buffer is freed whether or not the call succeeded; CoTaskMemFree accepts the null pointer
  // a failure leaves.
  CoTaskMemFree(path);
  return found;
}
}  // namespace

std::optional<std::filesystem::path> config_dir() {
  if (auto a = roaming_app_data()) return *a / "velmorix" / "velmorix" / "config";
  return std::nullopt;
}
std::optional<std::filesystem::path> data_dir() {
  if (auto a = roaming_app_data()) return *a / "velmorix" / "velmorix" / "data";
  return std::nullopt;
}
std::optional<std::filesystem::path> current_executable() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  // A result of 32768 means the path filled the buffer and may be cut short, so it is refused like
  // a failure.
  if (n == 0 || n >= 32768) return std::nullopt;
  return std::filesystem::path(std::wstring(buf, n));
}
std::string current_executable_text() {
  const auto exe = current_executable();
  return exe ? os::from_wide(exe->native()) : std::string();
}
// C:\app\vx.exe gives C:\app\old.exe.
std::filesystem::path old_executable_path(const std::filesystem::path& exe) { return exe.parent_path() / "old.exe"; }
#else
std::optional<std::filesystem::path> config_dir() {
  if (auto x = env_path("XDG_CONFIG_HOME")) return *x / "velmorix";
  if (auto h = home_dir()) return *h / ".config" / "velmorix";
  return std::nullopt;
}
std::optional<std::filesystem::path> data_dir() {
  if (auto x = env_path("XDG_DATA_HOME")) return *x / "velmorix";
  if (auto h = home_dir()) return *h / ".local" / "share" / "velmorix";
  return std::nullopt;
}
std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  // /proc/self/exe links to the running executable, so reading the link gives its path.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}
std::string current_executable_text() {
  const auto exe = current_executable();
  return exe ? exe->string() : std::string();
}
std::filesystem::path old_executable_path(const std::filesystem::path& exe) {
  auto p = exe;
  // The suffix is added to the whole name, extension included: /opt/vx/vx gives /opt/vx/vx.old.
  p += ".old";
  return p;
}
#endif

}  // namespace vx::paths
