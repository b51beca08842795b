// The login window and the login callback's steps before and after the
// key is stored.
#include "orvelline-client/src/webui/page/assets.hpp"
#include "orvelline-client/src/webui/page/login.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using vx::webui::page::LoginWindow;
using vx::webui::Reply;

// kLength is ten minutes here. A window opened at T is open up to T+10min-1ms and closed from
// T+10min on.
TEST(LoginWindow, OpensForTenMinutesAndClosesWhenAKeyIsStored) {
  LoginWindow::Clock::time_point now{};
  LoginWindow window([&] { return now; });
  EXPECT_FALSE(window.is_open());

  window.open();
  now += std::chrono::minutes(10) - std::chrono::milliseconds(1);
  EXPECT_TRUE(window.is_open());
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(window.is_open()) << "the window ends after ten minutes";

  // A window opened after the old one expired counts from the new open time, not from the old end.
  window.open();  // a later start opens a new one from its own time
  now += std::chrono::minutes(9);
  EXPECT_TRUE(window.is_open());
  // Opening again nine minutes in moves the end to ten minutes after this open. Eighteen minutes
  // after the earlier open the window is still open, one minute before the new end.
  window.open();  // and a second start extends it
  now += std::chrono::minutes(9);
  EXPECT_TRUE(window.is_open());

  // close() ends the window at once, whatever time remains.
  window.close();
  EXPECT_FALSE(window.is_open());
}

// take() hands out the end time and closes the window, so only one caller gets it. give_back()
// reopens it with that same end, unless a later open has already set a later end.
TEST(LoginWindow, TakenOnceAndGivenBackUnlessAStartOutlastsIt) {
  LoginWindow::Clock::time_point now{};
  LoginWindow window([&] { return now; });
  EXPECT_FALSE(window.take()) << "no window";

  window.open();
  const auto taken = window.take();
  ASSERT_TRUE(taken);
  // The returned value is the window's end: the open time plus kLength.
  EXPECT_EQ(*taken, now + LoginWindow::kLength);
  EXPECT_FALSE(window.is_open());
  EXPECT_FALSE(window.take()) << "a taken window is gone";

  window.give_back(*taken);  // its key could not be stored
  EXPECT_TRUE(window.is_open());
  now += LoginWindow::kLength;
  // The given-back window keeps its original end. Exactly kLength after its open, it can no longer
  // be taken.
  EXPECT_FALSE(window.take()) << "a given-back window still ends when it would have";

  // Trace: open at T and take, with end T+10min. Opening again at T+1min sets the end to T+11min.
  // Giving back T+10min does not shorten it, so at T+11min-1ms take still succeeds.
  window.open();
  const auto first = window.take();
  now += std::chrono::minutes(1);
  window.open();  // a new start while the first key is being stored
  window.give_back(*first);
  now += LoginWindow::kLength - std::chrono::milliseconds(1);
  EXPECT_TRUE(window.take()) << "the later window is kept";
}

// One query case: the target, and either the key it yields or the refusal text.
struct QueryCase {
  const char* target;
  const char* key;    // expected key, or nullptr for a refusal
  const char* error;  // the refusal's text after "Failed to deserialize query string: "
};

// The query is read as form data. '+' becomes a space and percent escapes are decoded once. Broken
// escapes stay as written, and names are decoded too. A bare `key` yields an empty value, and only
// the first '=' separates name from value. A missing or differently cased name, a repeated key, or
// a decoded value that is not valid UTF-8 is refused.
TEST(CallbackQuery, ReadsTheOneKeyAsAFormValue) {
  const QueryCase cases[] = {
      {"/api/auth/callback?key=vrex_abc", "vrex_abc", nullptr},
      {"/api/auth/callback?key=vrex_", "vrex_", nullptr},
      {"/api/auth/callback?key=vrex_a+b", "vrex_a b", nullptr},
      {"/api/auth/callback?key=vrex_a%20b", "vrex_a b", nullptr},
      {"/api/auth/callback?key=vrex_a%2Bb", "vrex_a+b", nullptr},
      {"/api/auth/callback?key=vrex_k%2B%26%3D%25", "vrex_k+&=%", nullptr},
      {"/api/auth/callback?key=vrex_%C3%A9%E2%82%AC", "vrex_\xc3\xa9\xe2\x82\xac", nullptr},
      {"/api/auth/callback?key=vrex_%zz%4", "vrex_%zz%4", nullptr},
      {"/api/auth/callback?state=1&&key=vrex_x&other=2", "vrex_x", nullptr},
      {"/api/auth/callback?k%65y=vrex_enc", "vrex_enc", nullptr},
      {"/api/auth/callback?key", "", nullptr},
      {"/api/auth/callback?key=a=b", "a=b", nullptr},
      {"/api/auth/callback", nullptr, "missing field `key`"},
      {"/api/auth/callback?", nullptr, "missing field `key`"},
      {"/api/auth/callback?Key=vrex_x&keys=vrex_y", nullptr, "missing field `key`"},
      {"/api/auth/callback?key=vrex_a&key=vrex_b", nullptr, "duplicate field `key`"},
      {"/api/auth/callback?key=vrex_a&key", nullptr, "duplicate field `key`"},
      {"/api/auth/callback?key=vrex_%FF", nullptr, "invalid UTF-8 in field `key`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The result holds either the key string or a ready Reply for the refusal.
    const auto result = vx::webui::page::read_callback_key(c.target);
    if (c.key) {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), c.key);
    } else {
      ASSERT_TRUE(std::holds_alternative<Reply>(result));
      const auto& reply = std::get<Reply>(result);
      // Every refusal is a plain-text 400, with the reader's message after a fixed prefix.
      EXPECT_EQ(reply.status, 400u);
      EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(reply.body, std::string("Failed to deserialize query string: ") + c.error);
    }
  }
}

// The prefix "vrex_" must start the key exactly, in lower case and with nothing before it. Only a
// key that has the prefix is then checked against the window, so a malformed key gets the format
// error even when no window is open.
TEST(CallbackKey, PrefixIsTestedBeforeTheWindow) {
  struct Case {
    std::string key;
    bool window_open;
    const char* body;  // nullptr: may be stored
  };
  const Case cases[] = {
      {"vrex_abc", true, nullptr},
      {"vrex_", true, nullptr},
      {"vrex_abc", false, R"({"error":"No login in progress","success":false})"},
      {"VREX_abc", true, R"({"error":"Invalid API key format","success":false})"},
      {" vrex_abc", true, R"({"error":"Invalid API key format","success":false})"},
      {"vrex", true, R"({"error":"Invalid API key format","success":false})"},
      {"", true, R"({"error":"Invalid API key format","success":false})"},
      {"vrexabc", false, R"({"error":"Invalid API key format","success":false})"},
      {std::string("vrex\0_", 6), true, R"({"error":"Invalid API key format","success":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + (c.window_open ? " (window open)" : " (no window)"));
    // An empty result means the key may go on to be stored.
    const auto refusal = vx::webui::page::refuse_callback_key(c.key, c.window_open);
    if (!c.body) {
      EXPECT_FALSE(refusal);
      continue;
    }
    ASSERT_TRUE(refusal);
    // Refusals keep status 200 and report the failure only in the JSON body.
    EXPECT_EQ(refusal->status, 200u);
    EXPECT_EQ(refusal->content_type, "application/json");
    EXPECT_EQ(refusal->body, c.body);
  }
}

// The login page is chosen only when "text/html" appears as an exact lower-case entry among
// entries separated by commas or semicolons, with spaces or tabs allowed around them. A value
// containing DEL, NUL or a non-ASCII byte yields JSON even if it also holds text/html.
TEST(CallbackReply, AcceptChoosesThePageOrJson) {
  const std::string browser = "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8";
  struct Case {
    std::optional<std::string> accept;
    bool page;
  };
  const Case cases[] = {
      {browser, true},
      {"text/html, */*", true},
      {"application/json;\ttext/html", true},
      {"*/*", false},
      {std::nullopt, false},
      {"", false},
      {"TEXT/HTML", false},
      {"text/htm", false},
      {"text/html\x7f", false},
      {"text/html \xc3\xa9", false},
      {std::string("text/html\0", 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept.value_or("(none)"));
    EXPECT_EQ(vx::webui::page::wants_login_page(c.accept), c.page);
    // The stored-key reply follows the same choice as wants_login_page.
    const Reply reply = vx::webui::page::key_stored_reply(c.accept);
    EXPECT_EQ(reply.status, 200u);
    if (c.page) {
      EXPECT_EQ(reply.content_type, "text/html; charset=utf-8");
      EXPECT_EQ(reply.body, vx::webui::page::login_done_html());
      ASSERT_FALSE(reply.headers.empty());
      // The page's first header must carry its script hash, or the browser runs nothing on the
      // page.
      EXPECT_NE(reply.headers[0].value.find(std::string(vx::webui::page::login_done_html_script_hash())),
                std::string::npos);
    } else {
      EXPECT_EQ(reply.content_type, "application/json");
      EXPECT_EQ(reply.body, R"({"success":true})");
    }
  }
}

// The error text is escaped into the JSON, and a byte that is not valid UTF-8 is replaced so the
// body stays valid.
TEST(CallbackReply, SaveFailureAndStartReplies) {
  EXPECT_EQ(vx::webui::page::save_failed_reply("Is a directory \"x\"").body,
            R"({"error":"Failed to save key: Is a directory \"x\"","success":false})");
  EXPECT_EQ(vx::webui::page::save_failed_reply("\xff").body,
            "{\"error\":\"Failed to save key: \xef\xbf\xbd\",\"success\":false}");
  EXPECT_EQ(vx::webui::page::login_started_reply().body, R"({"success":true})");
}

}  // namespace
