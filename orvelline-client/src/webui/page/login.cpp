/*
 * Implements the login window as an optional end time guarded by one mutex, plus the pure steps of
 * the callback: reading the single key parameter, checking prefix then window, and building the
 * replies. Because every window method locks that mutex, take can check and clear the end in one
 * step while concurrent callbacks race for it.
 */
#include "orvelline-client/src/webui/page/login.hpp"

#include "common/utf8.hpp"
#include "orvelline-client/src/webui/page/assets.hpp"
#include "orvelline-client/src/webui/page/static_files.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace vx::webui::page {
namespace {

constexpr std::string_view kJsonType = "application/json";

Reply json_reply(const nlohmann::json& body) {
  // Dumped with no indentation and non-ASCII kept as is; invalid UTF-8 is replaced rather than
  // thrown, so an error message in any encoding still yields a reply.
  return Reply{200, std::string(kJsonType), body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
}

Reply failure(std::string_view error) { return json_reply({{"error", error}, {"success", false}}); }

Reply query_refusal(std::string_view why) {
  return Reply{400, "text/plain; charset=utf-8", "Failed to deserialize query string: " + std::string(why), {}};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a blank, %XX a byte; a "%"
// without two hexadecimal digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // Two hex digits give one byte, e.g. "%2B" gives '+' (2*16+11 = 43), unlike a literal '+',
      // which became a blank above.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void LoginWindow::open() {
  std::lock_guard lock(mutex_);
  // Reopening an open window restarts the ten minutes from now instead of extending the old end.
  until_ = now_() + kLength;
}

bool LoginWindow::is_open() const {
  std::lock_guard lock(mutex_);
  return until_ && now_() < *until_;
}

void LoginWindow::close() {
  std::lock_guard lock(mutex_);
  until_.reset();
}

std::optional<LoginWindow::Clock::time_point> LoginWindow::take() {
  std::lock_guard lock(mutex_);
  // An end at or before now counts as closed, the same test is_open uses.
  if (!until_ || now_() >= *until_) return std::nullopt;
  return std::exchange(until_, std::nullopt);
}

void LoginWindow::give_back(Clock::time_point until) {
  std::lock_guard lock(mutex_);
  // Example: a callback takes end T, a new start opens T2 later than T, and storing fails:
  // give_back(T) keeps T2. With no window open, T comes back.
  if (!until_ || *until_ < until) until_ = until;
}

std::variant<std::string, Reply> read_callback_key(std::string_view target) {
  const auto question = target.find('?');
  std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  std::optional<std::string> key;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pairs from "&&" or a trailing "&" are skipped; names are decoded too, so "%6Bey"
    // counts as key.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    if (name != "key") continue;
    if (key) return query_refusal("duplicate field `key`");
    key = form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
  }
  if (!key) return query_refusal("missing field `key`");
  if (!utf8::valid(*key)) return query_refusal("invalid UTF-8 in field `key`");
  return std::move(*key);
}

bool has_key_prefix(std::string_view key) { return key.substr(0, kKeyPrefix.size()) == kKeyPrefix; }

std::optional<Reply> refuse_callback_key(std::string_view key, bool window_open) {
  if (!has_key_prefix(key)) return failure("Invalid API key format");
  if (!window_open) return failure("No login in progress");
  return std::nullopt;
}

Reply save_failed_reply(std::string_view message) { return failure("Failed to save key: " + std::string(message)); }

bool wants_login_page(const std::optional<std::string>& accept) {
  if (!accept) return false;
  for (const unsigned char c : *accept) {
    // Any control byte other than tab, or any byte above 0x7e, means the page is not wanted,
    // whatever else the value says.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return accept->find("text/html") != std::string::npos;
}

Reply key_stored_reply(const std::optional<std::string>& accept) {
  if (wants_login_page(accept)) {
    return Reply{200, "text/html; charset=utf-8", std::string(login_done_html()),
                     page_headers(login_done_html_script_hash())};
  }
  return json_reply({{"success", true}});
}

Reply login_started_reply() { return json_reply({{"success", true}}); }

}  // namespace vx::webui::page
