// Self-update: downloading the release asset beside the executable and
// swapping it in; the clean-up of the previous executable at start.

#include "orvelline-client/src/update/update.hpp"

#include "orvelline-client/src/update/settings.hpp"

#include "build_config.hpp"
#include "orvelline-client/src/console/console.hpp"
#include "common/error.hpp"
#include "platform/files.hpp"
#include "common/log.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/terminal.hpp"

#include <chrono>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

namespace asio = boost::asio;

namespace vx {
namespace {

using namespace update_detail;

// Picks the largest unit the value reaches, in steps of 1024. For example, 1023 gives "1023 B",
// 1536 gives "1.5 KiB" and 3,145,728 gives "3.0 MiB".
std::string human_bytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1024 * 1024));
}

// The download's progress, redrawn in place on a terminal.
class ProgressLine {
 public:
  // Runs on the transfer thread, so the mutex keeps finish on the awaiting side from racing it. It
  // draws only when the count changed since the last draw and at most once per 100 ms. The first
  // draw (drawn_ still kNone) and the moment a known total is reached skip that wait. For example,
  // with a total of 1000, reaching 1000 bytes 20 ms after a draw still draws, so 100% is shown.
  void update(std::uint64_t bytes, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    bytes_ = bytes;
    total_ = total;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ == bytes || (drawn_ != kNone && now - last_ < 100ms && !(total != 0 && bytes == total))) return;
    last_ = now;
    draw();
  }
  // Shows the final count and ends the line.
  void finish() {
    std::lock_guard lock(mutex_);
    // No byte was ever reported, so no line was started and no newline is owed.
    if (bytes_ == 0) return;
    // The last update may have been held back by the 100 ms wait, so the final count is drawn here
    // before the line ends.
    if (drawn_ != bytes_) draw();
    term::write_stdout("\n");
  }

 private:
  // Marks that nothing has been drawn yet. The first update draws because no received count equals
  // it.
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  void draw() {
    // "\r" returns to the start of the line, and "\x1b[K" clears what a longer earlier line left
    // to the right.
    std::string line = "\r  " + human_bytes(bytes_);
    // The total is 0 when unknown, and then only the count is shown. The percentage is integer
    // division, so 524288 of 2097152 shows "512.0 KiB of 2.0 MiB (25%)".
    if (total_ != 0) line += fmt::format(" of {} ({}%)", human_bytes(total_), bytes_ * 100 / total_);
    line += "\x1b[K";
    term::write_stdout(line);
    drawn_ = bytes_;
  }

  std::mutex mutex_;
  std::uint64_t bytes_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t drawn_ = kNone;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

namespace update_detail {

std::string release_asset_url() {
  std::string base = build::kReleaseBaseUrl;
  if (auto b = env(kReleaseBaseEnv); b && b->rfind("https://", 0) == 0) base = *b;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.size() < kReleasePath.size() || base.compare(base.size() - kReleasePath.size(), kReleasePath.size(), kReleasePath) != 0) {
    base += kReleasePath;
  }
  return base + "/" + build::kReleaseAsset;
}

std::string download_page_url() { return std::string("https://") + build::kServiceDomain + "/download"; }

bool looks_like_executable(std::string_view head) { return os::looks_like_executable(head); }

// A header whose machine cannot be read fails. When our own machine is unknown, any header with a
// readable machine passes.
bool same_machine(std::string_view head, const std::optional<std::string>& ours) {
  const auto theirs = os::executable_machine(head);
  if (!theirs) return false;
  return !ours || *theirs == *ours;
}

}  // namespace update_detail

namespace {

// The prefix of the temporary files downloads are staged in, beside `exe`.
std::string download_stem(const std::filesystem::path& exe) { return "." + exe.filename().string() + ".download-"; }

// Downloads that an earlier run left behind (a crash, a power cut, a
// console closed mid-download). One still being written by another running
// copy of the program is left alone: it changes all the time, so only files
// untouched for a while are taken.
void remove_stale_downloads(const std::filesystem::path& exe) {
  namespace fs = std::filesystem;
  // Only files not written to for at least five minutes are removed.
  constexpr auto kQuiet = std::chrono::minutes(5);
  const std::string stem = download_stem(exe);
  std::error_code ec;
  // Uses the error_code overload, so an unreadable folder ends the sweep without throwing.
  fs::directory_iterator it(exe.parent_path(), ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // The name must start with the stem and be longer than it, so a file named exactly the stem is
    // skipped.
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
    std::error_code fec;
    if (!entry.is_regular_file(fec) || fec) continue;
    const auto modified = entry.last_write_time(fec);
    if (fec || now - modified < kQuiet) continue;
    if (fs::remove(entry.path(), fec)) {
      log::debug(kLogTarget, fmt::format("removed unfinished download: {}", entry.path().string()));
    }
  }
}

}  // namespace

void cleanup_old_binary() {
  const auto exe = paths::current_executable();
  if (!exe) return;
  remove_stale_downloads(*exe);
  const auto old = paths::old_executable_path(*exe);
  std::error_code ec;
  // symlink_status is used, so a link left at the old path is seen even when its target is gone.
  if (!std::filesystem::exists(std::filesystem::symlink_status(old, ec))) return;
  // remove returns false with no error when the file vanished meanwhile; only a real error is
  // logged.
  if (std::filesystem::remove(old, ec)) {
    log::debug(kLogTarget, fmt::format("cleaned up old binary: {}", old.string()));
  } else if (ec) {
    log::debug(kLogTarget, fmt::format("failed to clean up old binary: {}", os::error_text(ec)));
  }
}

// The metadata check comes first, so "already up to date" is thrown before any staging file
// exists. Each later step throws an Error whose outermost message names that step.
asio::awaitable<std::string> download_and_install(std::string server) {
  using console::Color;
  const std::string url = update_detail::version_endpoint(server);
  const auto meta = co_await update_detail::https_get(url, kMetadataLimit, kMaxMetadataBytes);
  const auto response = update_detail::newer_release(meta.body);
  if (!response) throw Error(fmt::format("already up to date (v{})", build::kClientVersion));

  const std::string asset = update_detail::release_asset_url();
  term::write_stdout("Downloading v" + response->version + "...\n");

  // The download goes to a file beside the executable, so that the swap is
  // a rename within one folder.
  const auto exe = paths::current_executable();
  if (!exe) throw Error("failed to get current exe path");
  std::optional<files::TempFile> staged;
  try {
    staged.emplace(exe->parent_path(), download_stem(*exe));
  } catch (const Error& e) {
    throw e.context("failed to write new executable");
  }

  // Progress is shown only on a terminal; otherwise report stays empty. The lambda holds a
  // shared_ptr because it is called from the transfer thread.
  std::shared_ptr<ProgressLine> progress;
  std::function<void(std::uint64_t, std::uint64_t)> report;
  if (term::stdout_is_terminal()) {
    progress = std::make_shared<ProgressLine>();
    report = [progress](std::uint64_t bytes, std::uint64_t total) { progress->update(bytes, total); };
  }
  std::optional<update_detail::HttpResponse> download;
  std::optional<Error> failure;
  // The failure is held rather than left to propagate, so the progress line gets its newline
  // before the error is rethrown.
  try {
    download = co_await update_detail::https_download(asset, kDownloadLimit, update_detail::kMaxDownloadBytes,
                                                      staged->file(), report);
  } catch (...) {
    failure = Error::from(std::current_exception());
  }
  if (progress) progress->finish();
  if (failure) throw *failure;
  // Rejects any non-2xx status. For example, 404 gives "download failed with status 404 Not
  // Found".
  if (download->status < 200 || download->status > 299) {
    throw Error("download failed with status " + update_detail::status_text(download->status));
  }
  if (download->body_bytes == 0) throw Error("the downloaded file is empty");
  // Reads up to kExecutableHeadSize bytes from the start, then shrinks to the count actually read,
  // so a shorter file yields a shorter head.
  std::string head(os::kExecutableHeadSize, '\0');
  try {
    head.resize(staged->file().read_at(0, head.data(), head.size()));
  } catch (const Error& e) {
    throw e.context("failed to read binary data");
  }
  if (!update_detail::looks_like_executable(head)) {
    throw Error("the downloaded file is not a " + std::string(os::kName) + " executable");
  }
  // An executable of this system for another processor would replace the
  // program with one that cannot start.
  if (!update_detail::same_machine(head, os::this_program_machine())) {
    throw Error("the downloaded file is a " + std::string(os::kName) + " executable for another machine");
  }
  try {
    // A failed close is reported as a write failure.
    staged->file().close();
  } catch (const Error& e) {
    throw e.context("failed to write new executable");
  }
  files::swap_executable(*exe, staged->path(), paths::old_executable_path(*exe));
  // keep runs only after the swap has returned.
  staged->keep();
  co_return response->version;
}

}  // namespace vx
