#pragma once
// The web UI's two pages, compiled in at build time (cmake/embed_page.cmake):
// the single page of the web UI and the page the login tab lands on. Each
// has one inline script; its hash goes into the page's
// Content-Security-Policy, so no other script can run in the origin that
// holds the local API.
#include <string_view>

namespace vx::webui::page {

std::string_view index_html();
// "sha256-<base64>" of the page's inline script.
std::string_view index_html_script_hash();

std::string_view login_done_html();
std::string_view login_done_html_script_hash();

}  // namespace vx::webui::page
