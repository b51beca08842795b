#pragma once
// Self-update: the release version check, the update notice of command mode,
// the `update` command that downloads the release and swaps the executable,
// and the clean-up of the previous executable at start.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/files.hpp"

namespace vx {

// A version major.minor.patch; versions compare lexicographically.
using Version = std::array<std::uint32_t, 3>;

// "https://" and the host part of a gateway address ("host:port"), with one
// leading "gateway." removed. Never fails.
std::string web_base_url(std::string_view server);

// Three unsigned 32-bit decimal numbers separated by dots (each may carry a
// leading '+'); absent for anything else.
std::optional<Version> parse_version(std::string_view text);

// The body of the release metadata endpoint.
struct VersionResponse {
  std::string version;
  std::string download_url;
};

// A JSON object with the text members "version" and "download_url" (each at
// most once; other members are ignored); absent for anything else.
std::optional<VersionResponse> parse_version_response(std::string_view body);

// A newer release than the running program.
struct UpdateInfo {
  std::string current;
  std::string latest;
  std::string download_url;
};

// Removes the executable left behind by a previous update. Never fails and
// writes nothing to the console.
void cleanup_old_binary();

// What one version check found: a newer release, none (the service answered
// with a version that is not newer), or a failure with its reason.
struct CheckOutcome {
  std::optional<UpdateInfo> newer;
  std::optional<std::string> failure;  // set only when the check failed
};

// Asks the release metadata endpoint of the service behind `server` for the
// latest version. The request is limited to 5 seconds; callers add their own
// limit around the whole check. Never throws: a failed request, a body that
// is not the version reply and a version that cannot be read are failures
// whose reason is the outermost message ("failed to parse version response",
// "failed to parse latest version", or the HTTP client's own text).
boost::asio::awaitable<CheckOutcome> check_latest_release(std::string server);

// check_latest_release for the callers that only tell a newer release from
// anything else: present only when it is strictly newer than the running
// program; a failure counts as "no newer release".
boost::asio::awaitable<std::optional<UpdateInfo>> check_for_update(std::string server);

// The check run at start: check_for_update under a 3-second limit counted
// from its start; the check is abandoned when the limit passes first.
boost::asio::awaitable<std::optional<UpdateInfo>> background_update_check(std::string server);

// The running background check; its result travels through the handle only.
// Letting go of the handle neither cancels nor waits for the check.
class UpdateCheck;
using UpdateCheckHandle = std::shared_ptr<UpdateCheck>;

// Spawns background_update_check on `ex` and returns its handle.
UpdateCheckHandle start_background_update_check(boost::asio::any_io_executor ex, std::string server);

// Waits for the background check and writes the one-line update notice (and
// an empty line) to standard error when it found a newer release. Writes
// nothing when it found none, failed or the handle is empty. Never fails.
boost::asio::awaitable<void> show_update_notice(UpdateCheckHandle handle);

// The notice text written by show_update_notice, line ends included.
std::string update_notice_text(const UpdateInfo& info);

// The `update` command: shows the current version, checks, asks unless `yes`,
// installs and reports the outcome. A failed check and installation problems
// are reported on the console and still count as success; only a failed read
// of the confirmation answer is thrown (as vx::Error).
boost::asio::awaitable<void> run_update_command(std::string server, bool yes);

// Fetches the release metadata, downloads this platform's release asset and
// swaps it for the running executable. Returns the installed version; throws
// vx::Error whose outermost message says which step failed.
boost::asio::awaitable<std::string> download_and_install(std::string server);

// Parts of the above, exposed for tests.
namespace update_detail {

// The release a metadata body announces when it is strictly newer than the
// running program, nothing when it is not. Throws vx::Error "failed to parse
// version response" (not the JSON of the version reply), "failed to parse
// current version" or "failed to parse latest version".
std::optional<VersionResponse> newer_release(std::string_view body);

// The address of the release metadata endpoint for a gateway address.
std::string version_endpoint(std::string_view server);
// The address of this platform's release asset.
std::string release_asset_url();
// Where the user can download the program by hand.
std::string download_page_url();

// "<code> <reason phrase>", e.g. "404 Not Found"; "<code> <unknown status code>"
// for a code without a standard phrase.
std::string status_text(long status);

// Whether `head` (the first bytes of a file) starts like an executable of this
// platform (ELF on Linux, "MZ" on Windows).
bool looks_like_executable(std::string_view head);
// Whether the executable starting with `head` is for the machine `ours`
// (the running program's, see os::this_program_machine; when that cannot be
// told, any well-formed header of this system passes).
bool same_machine(std::string_view head, const std::optional<std::string>& ours);

// The largest release asset accepted.
inline constexpr std::uint64_t kMaxDownloadBytes = 256ull * 1024 * 1024;

// The outcome of one HTTPS GET.
struct HttpResponse {
  long status = 0;
  std::string body;                // the body, when it was kept in memory
  std::uint64_t body_bytes = 0;    // bytes received
  bool body_too_large = false;     // the body went over the limit (and is empty)
};

// One HTTPS GET under a total time limit on the system's HTTP client
// (platform/http_client: redirects followed to HTTPS only, at most 10;
// certificate verification always on; the user's proxy settings). The body is kept in memory up to `max_body` bytes; a longer
// one ends the transfer and is reported as body_too_large. Throws vx::Error
// with the client's message on failure. Runs the blocking transfer
// on a thread of its own; cancelling the awaiting coroutine abandons it.
boost::asio::awaitable<HttpResponse> https_get(std::string url, std::chrono::milliseconds limit,
                                               std::uint64_t max_body);

// Downloads `url` into `target` (an open, empty file; the transfer writes
// through a handle of its own) under `limit`; a body
// over `max_body` bytes fails. `progress` (may be empty) is called with the
// bytes so far and the total when known (else 0), from the transfer thread.
// Returns the status; the body is written only for a 2xx status. Throws
// vx::Error: "failed to download binary" when no successful response arrived,
// "failed to read binary data" when its body broke off, "failed to write new
// executable" when `target` cannot be written, or a message naming the size
// limit.
boost::asio::awaitable<HttpResponse> https_download(std::string url, std::chrono::milliseconds limit,
                                                    std::uint64_t max_body, const files::File& target,
                                                    std::function<void(std::uint64_t, std::uint64_t)> progress);

}  // namespace update_detail

}  // namespace vx
