#include "platform/files.hpp"

#include "platform/error.hpp"
#include "platform/os.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <fstream>
#include <iterator>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vx::files {
namespace fs = std::filesystem;
namespace {

Error os_error(int err) { return Error(os::error_text(err)); }

std::atomic<unsigned> temp_counter{0};

}  // namespace

#ifndef _WIN32

void create_dirs(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (prefix == prefix.root_path()) continue;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) continue;
    if (errno != ENOENT) throw os_error(errno);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) throw os_error(errno);
  }
}

void make_private_dir(const fs::path& dir) {
  create_dirs(dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw os_error(errno);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) throw os_error(errno);
}

std::optional<std::string> read_bounded(const fs::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw os_error(errno);
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw os_error(err);
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      throw os_error(EFBIG);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

void write_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  const bool keep_default = mode == fs::perms::unknown;
  const auto bits = static_cast<mode_t>(mode & fs::perms::mask);
  fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                                       "-" + std::to_string(temp_counter.fetch_add(1)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep_default ? 0666 : bits);
  if (fd < 0) throw os_error(errno);
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw os_error(err);
  };
  // The umask must not narrow the mode asked for.
  if (!keep_default && ::fchmod(fd, bits) != 0) fail(errno);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
  // Make the rename itself durable; a failure here loses nothing.
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

#else

namespace {
Error fs_error(const std::error_code& ec) { return Error(os::error_text(ec)); }
}  // namespace

void create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw fs_error(ec);
}

// Folder permissions on Windows come from the user's profile.
void make_private_dir(const fs::path& dir) { create_dirs(dir); }

std::optional<std::string> read_bounded(const fs::path& path, std::size_t limit) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) throw fs_error(ec);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("could not open " + path.string());
  std::string data;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    if (data.size() + static_cast<std::size_t>(in.gcount()) > limit) throw os_error(EFBIG);
    data.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw Error("could not read " + path.string());
  return data;
}

void write_atomic(const fs::path& path, std::string_view bytes, fs::perms) {
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(temp_counter.fetch_add(1));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw Error("could not write " + tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs_error(ec);
  }
}

#endif

}  // namespace vx::files
