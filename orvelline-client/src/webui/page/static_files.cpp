/*
 * Serves the one embedded page. get_ui_asset is the only lookup and matches just "index.html", and
 * index_reply and static_reply both reply through page_reply. That attaches page_headers with the
 * index page's script hash, while media_type picks the content type from the extension.
 */
#include "orvelline-client/src/webui/page/static_files.hpp"

#include "common/ascii.hpp"
#include "orvelline-client/src/webui/page/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vx::webui::page {
namespace {

constexpr std::string_view kIndexName = "index.html";

// Media types by file extension; anything else is application/octet-stream.
std::string media_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
  }};
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Only the text after the last slash is searched for a dot, and the extension is lowercased, so
  // "x/Style.CSS" gives text/css while "a.b/c" has no extension.
  const std::string ext = ascii::lower(name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

Reply page_reply(std::string content_type, std::string_view body) {
  return Reply{200, std::move(content_type), std::string(body), page_headers(index_html_script_hash())};
}

}  // namespace

std::optional<std::string_view> get_ui_asset(std::string_view path) {
  std::string normalised(path);
  // Backslashes become slashes before the comparison, but any other difference, letter case
  // included, finds nothing.
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  if (normalised == kIndexName) return index_html();
  return std::nullopt;
}

std::vector<Header> page_headers(std::string_view script_hash) {
  std::string policy = "default-src 'none'; script-src '";
  policy += script_hash;
  policy +=
      "'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
      "form-action 'self'; frame-ancestors 'none'";
  return {{"Content-Security-Policy", std::move(policy)}, {"X-Content-Type-Options", "nosniff"}};
}

Reply index_reply() {
  const auto page = get_ui_asset(kIndexName);
  // Reached only when the lookup by its own name fails.
  if (!page) return Reply{500, "text/plain; charset=utf-8", "UI not found", {}};
  return page_reply("text/html; charset=utf-8", *page);
}

Reply static_reply(std::string_view target) {
  // Without a '?', find gives npos and the whole target is kept; all leading slashes are then
  // stripped, so "//index.html" also finds the page.
  std::string_view path = target.substr(0, target.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const auto file = get_ui_asset(path);
  if (!file) return Reply{404, "text/plain; charset=utf-8", "Not found", {}};
  return page_reply(media_type(path), *file);
}

}  // namespace vx::webui::page
