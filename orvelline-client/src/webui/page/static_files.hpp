#pragma once
// GET / and the fallback for every GET path no route matches: the embedded
// page under "/" and "index.html", 404 "Not found" for everything else.
#include "orvelline-client/src/webui/page/reply.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vx::webui::page {

// The embedded file at relative `path` (backslashes read as slashes, then
// compared byte for byte with "index.html"), or nothing.
std::optional<std::string_view> get_ui_asset(std::string_view path);

// The security header fields of a page whose one inline script has the
// hash `script_hash` ("sha256-..."): only that script runs, the page talks
// only to its own origin and no other site can frame it.
std::vector<Header> page_headers(std::string_view script_hash);

// GET /: the page as "text/html; charset=utf-8".
Reply index_reply();

// The fallback for a GET with request target `target` (as sent): the path
// without the query, not percent-decoded, leading slashes removed, looked
// up with get_ui_asset. Found: the page with the media type of its
// extension ("text/html"); otherwise 404 "Not found".
Reply static_reply(std::string_view target);

}  // namespace vx::webui::page
