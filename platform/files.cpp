/*
 * Provides the program's file-system helpers for POSIX and for Windows (chosen by _WIN32): folders
 * only the user can open, whole-file reads with a size limit, atomic replacement of a file, the
 * File descriptor wrapper, self-removing TempFile, and the swap of a running executable for a
 * staged one. write_atomic and swap_executable follow one order: the new bytes are written and
 * flushed first, and a rename gives them the target's name afterwards, so a crash leaves either
 * the old file or the whole new one. On POSIX, TempFile registers its path in a fixed table that a
 * signal handler reads, so SIGINT, SIGTERM or SIGHUP still removes it. The move and close code at
 * the end is shared by both platforms through close_descriptor.
 */
#include "platform/files.hpp"

#include "common/error.hpp"
#include "platform/os.hpp"
#include "platform/user_only.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iterator>
#include <mutex>
#endif

namespace vx::files {
namespace fs = std::filesystem;
namespace {

// Turns an errno value into an Error; the Windows code also uses it for its own EFBIG, ENOTDIR and
// EEXIST cases.
Error os_error(int err) { return Error(os::error_text(err)); }

// Shared by write_atomic and the Windows TempFile; together with the process id it keeps two
// concurrent temporary names in one process apart.
std::atomic<unsigned> temp_counter{0};

}  // namespace

#ifndef _WIN32

// Builds the path one component at a time ("/a/b" gives "/", then "/a", then "/a/b"), skipping the
// root and any existing entry; only folders it creates get 0700, as narrowed by the umask. EEXIST
// covers a folder that appeared between stat and mkdir.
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

// The last folder always ends at exactly 0700, even if it existed; masking with 07777 means a set
// setuid or sticky bit also counts as a difference and triggers the chmod.
void make_private_dir(const fs::path& dir) {
  create_dirs(dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw os_error(errno);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) throw os_error(errno);
}

// Returns nullopt only for a missing file; any other error throws. The check runs before each
// append, so a file of exactly `limit` bytes is accepted, while one byte more gives EFBIG (limit
// 100, file 101: 0 + 101 > 100).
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

// With mode unknown the file is created 0666 and narrowed by the umask, and no fchmod follows.
void write_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  const bool keep_default = mode == fs::perms::unknown;
  const auto bits = static_cast<mode_t>(mode & fs::perms::mask);
  // A hidden name in the target's own folder keeps the rename on one file system: "/d/cfg.json"
  // from pid 42 with counter 3 gives "/d/.cfg.json.tmp-42-3".
  fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                                       "-" + std::to_string(temp_counter.fetch_add(1)));
  // O_EXCL makes creation fail instead of reusing a leftover file of the same name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep_default ? 0666 : bits);
  if (fd < 0) throw os_error(errno);
  // Closes the descriptor if it is still open, removes the temporary file and throws; callers
  // never see it left behind.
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
  // Flushing before the rename keeps the target's name from pointing at incomplete contents after
  // a crash.
  if (::fsync(fd) != 0) fail(errno);
  int rc = ::close(fd);
  // Cleared before the result is checked, so fail does not close the descriptor a second time.
  fd = -1;
  if (rc != 0) fail(errno);
  // rename replaces an existing target in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
  // Make the rename itself durable; a failure here loses nothing.
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}


// ---------------------------------------------------------------------------
// File, TempFile

static int close_descriptor(int fd) noexcept { return ::close(fd); }

File File::duplicate() const {
  // F_DUPFD_CLOEXEC gives the new descriptor close-on-exec; each File then owns and closes its
  // own.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw os_error(errno);
  return File(fd);
}

// Reports errno instead of throwing; loops over short writes and retries EINTR. Empty input
// returns 0 without a write call.
int File::write_all(std::string_view bytes) noexcept {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// pread leaves the descriptor's file position untouched. The result is below `size` only when end
// of file comes first.
std::size_t File::read_at(std::uint64_t offset, char* data, std::size_t size) const {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd_, data + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

namespace {

// Temporary files go with the process when SIGINT, SIGTERM or SIGHUP ends
// it: a download cut short by Ctrl+C must not stay behind. The handler
// removes the files it knows, puts the previous action back and raises the
// signal again, so the process still ends as the signal says.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
// At most 8 temporary files are watched at once; watch_for_signals returns -1 for the rest.
constexpr std::size_t kCleanupSlots = 8;
char g_cleanup_paths[kCleanupSlots][4096];
// Read by the signal handler, hence volatile sig_atomic_t; a slot's path is copied before its flag
// is set to 1.
volatile std::sig_atomic_t g_cleanup_used[kCleanupSlots];
// Filled when the first slot is taken; restored when the last one is released, or by the handler.
struct sigaction g_cleanup_previous[std::size(kCleanupSignals)];
std::mutex g_cleanup_mutex;
std::size_t g_cleanup_count = 0;

// Uses only unlink, sigaction and raise, and no lock. With sa_flags 0 the handled signal stays
// blocked in the handler, so the raised one arrives after return, under the previous action just
// restored.
extern "C" void remove_temp_files_and_reraise(int sig) {
  for (std::size_t i = 0; i < kCleanupSlots; ++i) {
    if (g_cleanup_used[i]) ::unlink(g_cleanup_paths[i]);
  }
  for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    if (kCleanupSignals[i] == sig) ::sigaction(sig, &g_cleanup_previous[i], nullptr);
  }
  ::raise(sig);
}

// A slot for `path`, or -1 when none is free (the file is then only removed
// by its owner).
int watch_for_signals(const std::string& path) {
  // The copy needs room for the terminating NUL, path.size() + 1 bytes; a 4096-byte path is not
  // watched.
  if (path.size() >= sizeof g_cleanup_paths[0]) return -1;
  std::lock_guard lock(g_cleanup_mutex);
  for (std::size_t i = 0; i < kCleanupSlots; ++i) {
    if (g_cleanup_used[i]) continue;
    std::memcpy(g_cleanup_paths[i], path.c_str(), path.size() + 1);
    g_cleanup_used[i] = 1;
    // g_cleanup_count counts used slots; the handler is installed only on the change from 0 to 1.
    if (g_cleanup_count++ == 0) {
      struct sigaction sa {};
      sa.sa_handler = remove_temp_files_and_reraise;
      sigemptyset(&sa.sa_mask);
      for (std::size_t k = 0; k < std::size(kCleanupSignals); ++k) {
        ::sigaction(kCleanupSignals[k], &sa, &g_cleanup_previous[k]);
      }
    }
    return static_cast<int>(i);
  }
  return -1;
}

// A slot of -1 (never watched) is ignored; releasing the last used slot puts the previous actions
// back.
void unwatch(int slot) {
  if (slot < 0) return;
  std::lock_guard lock(g_cleanup_mutex);
  g_cleanup_used[slot] = 0;
  if (--g_cleanup_count == 0) {
    for (std::size_t k = 0; k < std::size(kCleanupSignals); ++k) {
      ::sigaction(kCleanupSignals[k], &g_cleanup_previous[k], nullptr);
    }
  }
}

}  // namespace

TempFile::TempFile(const fs::path& dir, const std::string& stem) {
  std::string pattern = (dir / (stem + "XXXXXX")).string();
  // mkostemp replaces the trailing XXXXXX and creates the file exclusively: dir "/tmp" and stem
  // "dl-" give "/tmp/dl-" plus six generated characters.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw os_error(errno);
  file_ = File(fd);
  path_ = pattern;
  signal_slot_ = watch_for_signals(pattern);
}

// The file stays on disk and the descriptor stays open; an empty path_ stops the destructor from
// unlinking it.
void TempFile::keep() noexcept {
  unwatch(std::exchange(signal_slot_, -1));
  path_.clear();
}

// The descriptor is closed first; the path is unlinked before the slot is released, so a signal in
// between at most unlinks an already removed name.
TempFile::~TempFile() {
  file_ = File();
  if (!path_.empty()) ::unlink(path_.c_str());
  unwatch(std::exchange(signal_slot_, -1));
}

// ---------------------------------------------------------------------------
// The executable swap

void swap_executable(const fs::path& exe, const fs::path& staged, const fs::path& old) {
  // Each error keeps the OS text and adds which step failed.
  const auto fail = [](const char* what, int err) { return os_error(err).context(what); };
  constexpr const char* kWriteFailed = "failed to write new executable";
  constexpr const char* kRenameFailed = "failed to rename current executable";

  // The new file gets the mode of the one it replaces and is on disk before
  // anything is renamed.
  struct stat st {};
  // The executable that cannot be examined is reported as a rename failure.
  if (::stat(exe.c_str(), &st) != 0) throw fail(kRenameFailed, errno);
  {
    const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail(kWriteFailed, errno);
    int err = 0;
    // The staged file takes the old one's permission bits, setuid and sticky included, and is
    // flushed to disk.
    if (::fchmod(fd, st.st_mode & 07777) != 0 || ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (err != 0) throw fail(kWriteFailed, err);
  }

  // Keep the previous program at `old`. A second name for it keeps the
  // executable's path in place throughout; where the file system has no
  // hard links, it is moved instead.
  ::unlink(old.c_str());
  // Records how `old` was made, so a failed second rename is undone the matching way.
  bool moved = false;
  // A hard link gives the running file a second name at `old` while `exe` keeps existing; only
  // when linking fails is `exe` moved away, leaving its path empty until the next rename.
  if (::link(exe.c_str(), old.c_str()) != 0) {
    if (::rename(exe.c_str(), old.c_str()) != 0) throw fail(kRenameFailed, errno);
    moved = true;
  }

  // On failure a moved file goes back to `exe`; a linked one only loses its extra name, since
  // `exe` never left.
  if (::rename(staged.c_str(), exe.c_str()) != 0) {
    const int err = errno;
    if (moved) {
      ::rename(old.c_str(), exe.c_str());
    } else {
      ::unlink(old.c_str());
    }
    throw fail(kWriteFailed, err);
  }

  // Make the new names durable too; a failure here changes nothing.
  const int dir = ::open(exe.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}


#else

namespace {
Error fs_error(const std::error_code& ec) { return Error(os::error_text(ec)); }
}  // namespace

// Builds an Error from a Windows error code.
Error system_error(DWORD err) { return Error(os::system_error_text(static_cast<int>(err))); }

// Each folder made is the user's alone (the counterpart of mode 0700).
void create_dirs(const fs::path& dir) {
  // Built only when the first missing folder is met, then reused for each later one.
  std::optional<UserOnlyAccess> access;
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (prefix == prefix.root_path()) continue;
    const DWORD attributes = GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // An existing entry in the path that is not a folder stops the walk with ENOTDIR.
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) throw os_error(ENOTDIR);
      continue;
    }
    const DWORD err = GetLastError();
    // Only a missing entry is created; any other lookup error is thrown.
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) throw system_error(err);
    if (!access) access.emplace(UserOnlyAccess::Kind::folder);
    if (!CreateDirectoryW(prefix.c_str(), access->attributes()) && GetLastError() != ERROR_ALREADY_EXISTS)
      throw system_error(GetLastError());
  }
}

// Restricts the last folder to the user even when it already existed.
void make_private_dir(const fs::path& dir) {
  create_dirs(dir);
  UserOnlyAccess access(UserOnlyAccess::Kind::folder);
  restrict_to_user(dir, access);
}

std::optional<std::string> read_bounded(const fs::path& path, std::size_t limit) {
  // The share flags let others read, write or delete the file while it is being read.
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw system_error(err);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      throw system_error(err);
    }
    if (n == 0) break;
    if (data.size() + n > limit) {
      CloseHandle(h);
      throw os_error(EFBIG);
    }
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

// The bytes go to a new file beside the target, are flushed to disk, and
// only then does the file take the target's name (a crash leaves the old
// file or the whole new one, never a short one). A mode for the owner alone
// makes it the user's alone from its creation; any other mode leaves it the
// access its folder gives.
void write_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  const fs::path tmp = path.parent_path() / (L"." + path.filename().wstring() + L".tmp-" +
                                             std::to_wstring(GetCurrentProcessId()) + L"-" +
                                             std::to_wstring(temp_counter.fetch_add(1)));
  std::optional<UserOnlyAccess> access;
  // Only a mode without group or others bits makes the file the user's alone: 0600 does, 0644 or
  // unknown keeps the folder's inherited access.
  if (mode != fs::perms::unknown && (mode & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none)
    access.emplace(UserOnlyAccess::Kind::file);
  // Share mode 0 keeps anyone else from opening the temporary file; CREATE_NEW fails if the name
  // exists.
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, access ? access->attributes() : nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw system_error(GetLastError());
  const auto fail = [&](DWORD err) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(tmp.c_str());
    throw system_error(err);
  };
  std::size_t off = 0;
  while (off < bytes.size()) {
    // WriteFile takes a DWORD count, so the bytes go out at most 1 GiB per call; 3 GiB takes three
    // calls.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + off, chunk, &n, nullptr)) fail(GetLastError());
    off += n;
  }
  if (!FlushFileBuffers(h)) fail(GetLastError());
  // The handle is marked invalid before its result is checked, so fail does not close it again.
  const BOOL closed = CloseHandle(std::exchange(h, INVALID_HANDLE_VALUE));
  if (!closed) fail(GetLastError());
  // MOVEFILE_WRITE_THROUGH returns only once the move is flushed to disk.
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) fail(GetLastError());
}


// ---------------------------------------------------------------------------
// File, TempFile (the C runtime's descriptors)

static int close_descriptor(int fd) noexcept { return ::_close(fd); }

File File::duplicate() const {
  const int fd = ::_dup(fd_);
  if (fd < 0) throw os_error(errno);
  return File(fd);
}

int File::write_all(std::string_view bytes) noexcept {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // _write takes an unsigned count, hence the same 1 GiB chunks.
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size() - off, 1u << 30));
    const int n = ::_write(fd_, bytes.data() + off, chunk);
    if (n < 0) return errno;
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// The C runtime has no positioned read, so this saves the position, seeks, reads and seeks back;
// the descriptor's shared position moves in the meantime.
std::size_t File::read_at(std::uint64_t offset, char* data, std::size_t size) const {
  const __int64 at = ::_telli64(fd_);
  if (at < 0 || ::_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) throw os_error(errno);
  std::size_t got = 0;
  while (got < size) {
    const int n = ::_read(fd_, data + got, static_cast<unsigned>(size - got));
    if (n < 0) throw os_error(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::_lseeki64(fd_, at, SEEK_SET);
  return got;
}

TempFile::TempFile(const fs::path& dir, const std::string& stem) {
  // Names are stem + process id + "-" + counter; up to 100 names are tried while they exist, then
  // EEXIST is thrown. _O_NOINHERIT keeps the descriptor from child processes.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const fs::path p = dir / (stem + std::to_string(::GetCurrentProcessId()) + "-" +
                              std::to_string(temp_counter.fetch_add(1)));
    const int fd = ::_wopen(p.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      file_ = File(fd);
      path_ = p;
      return;
    }
    if (errno != EEXIST) throw os_error(errno);
  }
  throw os_error(EEXIST);
}

// (A console control event ends the process without running destructors;
// leftovers are removed at the next start by the update's clean-up.)
void TempFile::keep() noexcept { path_.clear(); }

// The descriptor is closed before removal; errors from the removal are ignored.
TempFile::~TempFile() {
  file_ = File();
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

// A running program on Windows may be renamed but not replaced: it moves to
// `old` first.
void swap_executable(const fs::path& exe, const fs::path& staged, const fs::path& old) {
  constexpr const char* kWriteFailed = "failed to write new executable";
  constexpr const char* kRenameFailed = "failed to rename current executable";
  // The new program is on disk before anything is renamed.
  {
    // The staged file is opened for writing only to flush it before any rename.
    const HANDLE h = CreateFileW(staged.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw system_error(GetLastError()).context(kWriteFailed);
    const BOOL flushed = FlushFileBuffers(h);
    // Read before CloseHandle, which may change the last error.
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!flushed) throw system_error(err).context(kWriteFailed);
  }
  std::error_code ec;
  // `old` must be free for the running program; errors here are ignored, and a failed rename
  // reports them.
  fs::remove(old, ec);
  fs::rename(exe, old, ec);
  if (ec) throw fs_error(ec).context(kRenameFailed);
  fs::rename(staged, exe, ec);
  // On failure the previous program goes back to `exe`, ignoring errors from that rename.
  if (ec) {
    std::error_code ignored;
    fs::rename(old, exe, ignored);
    throw fs_error(ec).context(kWriteFailed);
  }
}


#endif

// The source holds -1 afterwards, so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closes the descriptor it held, ignoring errors, before taking the other's; self-move does
// nothing.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close_descriptor(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) close_descriptor(fd_);
}

void File::close() {
  // fd_ is -1 before the close runs, so a failed close is reported once and never retried by the
  // destructor.
  if (fd_ >= 0 && close_descriptor(std::exchange(fd_, -1)) != 0) throw os_error(errno);
}

}  // namespace vx::files
