// Self-update: the release version check, the background check of command
// mode and its notice.

#include "orvelline-client/src/update/update.hpp"

#include "orvelline-client/src/update/settings.hpp"

#include "build_config.hpp"
#include "common/json/record.hpp"
#include "common/rendezvous.hpp"
#include "orvelline-client/src/console/console.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "platform/terminal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <exception>
#include <utility>
#include <variant>

namespace asio = boost::asio;

namespace vx {

using namespace update_detail;

std::string web_base_url(std::string_view server) {
  std::string_view host = server.substr(0, server.find(':'));
  constexpr std::string_view kPrefix = "gateway.";
  if (host.substr(0, kPrefix.size()) == kPrefix) host.remove_prefix(kPrefix.size());
  return "https://" + std::string(host);
}

std::optional<Version> parse_version(std::string_view text) {
  Version v{};
  std::size_t piece = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fourth part is rejected before it is parsed.
    if (piece == 3) return std::nullopt;
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so n stays within 32 bits and the 64-bit product can never
      // overflow.
      if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    v[piece++] = static_cast<std::uint32_t>(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (piece != 3) return std::nullopt;
  return v;
}

std::optional<VersionResponse> parse_version_response(std::string_view body) {
  // One object with both members as strings, each once; other members are
  // checked and ignored. A leading UTF-8 byte-order mark is allowed.
  static constexpr json::Field kFields[] = {{"version"}, {"download_url"}};
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  try {
    json::Reader reader(body);
    // A non-object, like any reader error below, gives nullopt, which newer_release turns into one
    // message.
    if (reader.peek() != json::Kind::Object) return std::nullopt;
    VersionResponse response;
    json::read_record(reader, "VersionResponse", kFields, [&](std::size_t field) {
      // Index 0 is version; index 1 is download_url.
      json::read_field(reader, field == 0 ? response.version : response.download_url);
    });
    reader.finish();
    return response;
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

namespace update_detail {

std::string version_endpoint(std::string_view server) {
  std::string url = web_base_url(server);
  if (auto port = env(kWebPortEnv)) {
    const auto n = std::strtoul(port->c_str(), nullptr, 10);
    if (n >= 1 && n <= 65535 && port->find_first_not_of("0123456789") == std::string::npos) url += ":" + *port;
  }
  url += kVersionPath;
  return url;
}

}  // namespace update_detail

namespace update_detail {

std::optional<VersionResponse> newer_release(std::string_view body) {
  auto response = parse_version_response(body);
  if (!response) throw Error("failed to parse version response");
  const auto current = parse_version(build::kClientVersion);
  if (!current) throw Error("failed to parse current version");
  const auto latest = parse_version(response->version);
  if (!latest) throw Error("failed to parse latest version");
  // Only a strictly newer release is reported; an equal or older one gives nullopt.
  if (!(*latest > *current)) return std::nullopt;
  return response;
}

}  // namespace update_detail

asio::awaitable<CheckOutcome> check_latest_release(std::string server) {
  const std::string url = update_detail::version_endpoint(server);
  log::debug(kLogTarget, fmt::format("checking for updates at {}", url));
  CheckOutcome outcome;
  try {
    const auto response = co_await update_detail::https_get(url, kCheckLimit, kMaxMetadataBytes);
    if (auto release = update_detail::newer_release(response.body)) {
      outcome.newer = UpdateInfo{build::kClientVersion, std::move(release->version), std::move(release->download_url)};
    }
  } catch (...) {
    // A failure is kept as text in the outcome instead of propagating, so the check itself does
    // not throw.
    outcome.failure = Error::from(std::current_exception()).message();
    log::debug(kLogTarget, "update check failed", {log::field("error", *outcome.failure)});
  }
  co_return outcome;
}

asio::awaitable<std::optional<UpdateInfo>> check_for_update(std::string server) {
  // The failure text is dropped here, so a failed check and an up-to-date client both give
  // nullopt.
  CheckOutcome outcome = co_await check_latest_release(std::move(server));
  co_return std::move(outcome.newer);
}

asio::awaitable<std::optional<UpdateInfo>> background_update_check(std::string server) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, kBackgroundLimit);
  // The check races the timer; index 0 means the check finished first, and index 1 means the limit
  // expired, which gives nullopt.
  auto outcome = co_await (check_for_update(std::move(server)) || limit.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

class UpdateCheck {
 public:
  Rendezvous<std::optional<UpdateInfo>> result;
};

namespace {
// Hands the background check's outcome to its handle, also when the task is
// dropped without finishing.
struct CheckDelivery {
  std::shared_ptr<UpdateCheck> check;
  explicit CheckDelivery(std::shared_ptr<UpdateCheck> c) : check(std::move(c)) {}
  CheckDelivery(CheckDelivery&& other) noexcept : check(std::move(other.check)) {}
  CheckDelivery(const CheckDelivery&) = delete;
  // Whenever it still holds the check, the destructor delivers nullopt, which covers a task
  // dropped before finishing. A moved-from instance holds nothing and delivers nothing.
  ~CheckDelivery() {
    if (check) check->result.set(std::nullopt);
  }
  void operator()(std::exception_ptr error, std::optional<UpdateInfo> info) {
    // An exception from the task delivers nullopt, not an error.
    if (check) check->result.set(error ? std::nullopt : std::move(info));
  }
};
}  // namespace

UpdateCheckHandle start_background_update_check(asio::any_io_executor ex, std::string server) {
  auto check = std::make_shared<UpdateCheck>();
  asio::co_spawn(ex, background_update_check(std::move(server)), CheckDelivery(check));
  return check;
}

std::string update_notice_text(const UpdateInfo& info) {
  return "  " + console::paint("\u2B06 Update available:", console::Color::BrightCyan, console::kBold) + " v" +
         info.latest + " (current: v" + info.current + "). Run `velmorix update` to upgrade.\n\n";
}

asio::awaitable<void> show_update_notice(UpdateCheckHandle handle) {
  // A null handle means no check was started, so there is nothing to show.
  if (!handle) co_return;
  std::optional<UpdateInfo> info;
  try {
    // Any error from waiting is swallowed, leaving info empty and printing nothing.
    info = co_await handle->result.wait();
  } catch (...) {
  }
  handle.reset();
  if (info) term::write_stderr(update_notice_text(*info));
}

}  // namespace vx
