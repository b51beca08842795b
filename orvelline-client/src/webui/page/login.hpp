#pragma once
// The login window and the pure steps of the login callback.
//
// GET /api/auth/callback?key=... hands the program a new API key. Any page
// the user visits could load that address (an <img> is enough) and replace
// the user's key with its own. What browsers mark as such a request is
// refused before it gets here (refuse_callback_client, http_rules.hpp), and
// a top-level navigation, which any page can still start, is let in only
// inside a login window: POST /api/auth/start (a state-changing request, so the API's
// Origin rule keeps other sites out) opens one for ten minutes, and the
// first key that passes its checks takes it: one window, one key. The
// page's login button and key field open it before they send the user on;
// a script calling the callback directly opens one first.
#include "orvelline-client/src/webui/page/reply.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vx::webui::page {

class LoginWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kLength = std::chrono::minutes(10);

  // `now` is the clock, replaceable in tests.
  explicit LoginWindow(std::function<Clock::time_point()> now = &Clock::now) : now_(std::move(now)) {}

  // Opens the window for kLength from now (again from now when it is open).
  void open();
  // Whether a window is open now.
  bool is_open() const;
  // Closes it.
  void close();
  // Takes the open window in one step, closing it: its end, or nothing when
  // no window is open (or another caller took it first).
  std::optional<Clock::time_point> take();
  // Gives a taken window back (its key could not be stored), unless a later
  // start has opened one that lasts longer.
  void give_back(Clock::time_point until);

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> until_;
};

inline constexpr std::string_view kKeyPrefix = "vrex_";

// The key of a callback's request target: the one "key" parameter of the
// query, read as application/x-www-form-urlencoded ("+" is a blank, %XX a
// byte). A missing or repeated key, or one that is not UTF-8, gives the
// 400 refusal "Failed to deserialize query string: ...".
std::variant<std::string, Reply> read_callback_key(std::string_view target);

// Whether the key starts with kKeyPrefix (byte for byte).
bool has_key_prefix(std::string_view key);

// The refusal of a key before anything is stored, or nothing when it may
// be stored: the prefix first ("Invalid API key format"), then the window
// ("No login in progress").
std::optional<Reply> refuse_callback_key(std::string_view key, bool window_open);

// {"error":"Failed to save key: <message>","success":false}
Reply save_failed_reply(std::string_view message);

// Whether the Accept value (the first Accept field, if any) asks for the
// Login Successful page: visible ASCII and tabs only, containing
// "text/html" (case-sensitive).
bool wants_login_page(const std::optional<std::string>& accept);

// The reply once the key is stored: the Login Successful page for a
// browser navigation, {"success":true} otherwise.
Reply key_stored_reply(const std::optional<std::string>& accept);

// The reply of POST /api/auth/start: {"success":true}.
Reply login_started_reply();

}  // namespace vx::webui::page
