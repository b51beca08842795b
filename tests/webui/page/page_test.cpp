// The embedded pages and the handler that serves them.
#include "orvelline-client/src/webui/page/assets.hpp"
#include "orvelline-client/src/webui/page/static_files.hpp"

#include "build_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <string>

namespace {

using vx::webui::Reply;

// SHA-256 gives 32 bytes, which base64 encodes to 44 characters plus a terminating NUL, within the
// 64-byte buffer. EVP_EncodeBlock returns the length without the NUL.
std::string base64_sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64] = {};
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

// Returns the text between the first "<script>" and the first "</script>"; 8 is the length of
// "<script>". A search for "<script" starting just after the first tag fails the test if the page
// carries a second script.
std::string inline_script(std::string_view page) {
  const auto open = page.find("<script>");
  const auto close = page.find("</script>");
  EXPECT_NE(open, std::string_view::npos);
  EXPECT_NE(close, std::string_view::npos);
  EXPECT_EQ(page.find("<script", open + 1), std::string_view::npos) << "a second script would not be allowed to run";
  return std::string(page.substr(open + 8, close - open - 8));
}

// Returns the value of the first header with this exact name, or an empty string, so an absent
// header and an empty one compare the same.
std::string header(const Reply& reply, std::string_view name) {
  for (const auto& h : reply.headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

// Names a page by its test label and by the two functions that give its HTML and its policy hash.
struct PageCase {
  const char* name;
  std::string_view (*html)();
  std::string_view (*hash)();
};

class EmbeddedPage : public ::testing::TestWithParam<PageCase> {};

// The policy must name the hash of the very script the page carries, or the
// browser runs nothing; markup must not need anything the policy forbids.
TEST_P(EmbeddedPage, HashMatchesItsOneScriptAndMarkupNeedsNoMore) {
  const std::string_view html = GetParam().html();
  // The hash is "sha256-" followed by the base64 digest of the script text exactly as embedded.
  EXPECT_EQ(GetParam().hash(), "sha256-" + base64_sha256(inline_script(html)));
  // This placeholder must have been replaced when the page was built.
  EXPECT_EQ(html.find("@VX_SERVICE_SITE@"), std::string_view::npos);
  // Inline event handlers and javascript: addresses are blocked by the policy.
  EXPECT_FALSE(std::regex_search(std::string(html), std::regex(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase)));
  EXPECT_EQ(std::string(html).find("javascript:"), std::string::npos);
  // Nothing is loaded from elsewhere: no src attributes, no stylesheet links.
  EXPECT_FALSE(std::regex_search(std::string(html), std::regex(R"(\ssrc\s*=|<link\b)", std::regex::icase)));
}

// The last argument names each instance after its page, so failures show which page broke.
INSTANTIATE_TEST_SUITE_P(Pages, EmbeddedPage,
                         ::testing::Values(PageCase{"index", &vx::webui::page::index_html,
                                                    &vx::webui::page::index_html_script_hash},
                                           PageCase{"login_done", &vx::webui::page::login_done_html,
                                                    &vx::webui::page::login_done_html_script_hash}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EmbeddedPage, LinksToTheServiceSite) {
  const std::string site = std::string("https://") + vx::build::kServiceDomain;
  const std::string html(vx::webui::page::index_html());
  // The service address appears both as the script's constant and as a link.
  EXPECT_NE(html.find("const SITE = '" + site + "';"), std::string::npos);
  EXPECT_NE(html.find("href=\"" + site + "\""), std::string::npos);
}

TEST(EmbeddedPage, LoginDonePageTellsItsOpenerAndLeaves) {
  const std::string html(vx::webui::page::login_done_html());
  EXPECT_NE(html.find("<title>Login Successful</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>Login Successful</h1>"), std::string::npos);
  // The page tells its opener with the message 'auth-success'.
  EXPECT_NE(html.find("postMessage('auth-success', '*')"), std::string::npos);
}

TEST(StaticFiles, IndexAndIndexHtmlServeTheSameBytesAndHeaders) {
  const Reply root = vx::webui::page::index_reply();
  EXPECT_EQ(root.status, 200u);
  EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(root.body, vx::webui::page::index_html());
  EXPECT_EQ(header(root, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(root, "Content-Security-Policy"),
            "default-src 'none'; script-src '" + std::string(vx::webui::page::index_html_script_hash()) +
                "'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
                "form-action 'self'; frame-ancestors 'none'");
  EXPECT_EQ(header(root, "Referrer-Policy"), "");  // no-referrer would make the page's POSTs carry Origin: null

  // Extra leading slashes and any query are ignored. The file reply differs from the root only in
  // its content type, which has no charset.
  for (const char* target : {"/index.html", "//index.html", "/index.html?x=1", "///index.html?"}) {
    SCOPED_TRACE(target);
    const Reply file = vx::webui::page::static_reply(target);
    EXPECT_EQ(file.status, 200u);
    EXPECT_EQ(file.content_type, "text/html");
    EXPECT_EQ(file.body, root.body);
    EXPECT_EQ(file.headers, root.headers);
  }
}

// Matching is exact: there is no percent decoding, no case folding, no dot segments and no
// trailing slash, and the root itself is not a static file.
TEST(StaticFiles, EverythingElseIsNotFound) {
  for (const char* target : {"/%69ndex.html", "/Index.html", "/index.htm", "/index.html/", "/./index.html",
                             "/api", "/api/nothing", "/favicon.ico", "/", "", "/\\index.html", "/index.html%00",
                             "/../index.html", "/assets/index.html"}) {
    SCOPED_TRACE(target);
    const Reply reply = vx::webui::page::static_reply(target);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, "Not found");
    EXPECT_TRUE(reply.headers.empty());
  }
}

TEST(StaticFiles, BackslashesReadAsSlashes) {
  EXPECT_TRUE(vx::webui::page::get_ui_asset("index.html"));
  // A backslash is read as a slash, so "\index.html" looks up "/index.html", which is not an asset
  // name. Names also match case-sensitively.
  EXPECT_FALSE(vx::webui::page::get_ui_asset("\\index.html"));  // becomes "/index.html"
  EXPECT_FALSE(vx::webui::page::get_ui_asset("x\\..\\index.html"));
  EXPECT_FALSE(vx::webui::page::get_ui_asset("INDEX.HTML"));
}

}  // namespace
