#pragma once
// The local API's rules for a request before any endpoint runs, without
// sockets: which names may reach the server (Host), which pages may change
// its state (Origin, Sec-Fetch-Site), the route table with its refusals,
// the path parameter, the JSON content type, and the reply forms.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvelline-client/src/webui/page/reply.hpp"

namespace vx::webui {

// The request as the rules see it: the request line and the header fields
// they read. An absent field is nullopt; a field given more than once is
// `repeated` (only Host is refused for that).
struct RequestHead {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target in origin form, e.g. "/api/tunnels/a%2Fb?x=1"
  // The authority of an absolute-form target ("http://127.0.0.1:14444/..."),
  // whose path and query are then `target` (see origin_form).
  std::optional<std::string> target_authority;
  std::optional<std::string> host;
  bool host_repeated = false;
  std::optional<std::string> origin;
  std::optional<std::string> sec_fetch_site;
  std::optional<std::string> sec_fetch_mode;
  std::optional<std::string> sec_fetch_dest;
  std::optional<std::string> content_type;
  std::optional<std::string> accept;  // the first Accept field
};

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// Largest JSON request body accepted, in bytes.
inline constexpr std::size_t kMaxJsonBody = 2 * 1024 * 1024;

Reply json_reply(std::string body);
Reply text_reply(unsigned status, std::string text);
Reply empty_reply(unsigned status);

// Whether a Host value names this machine's loopback server: "127.0.0.1"
// or "localhost" in any letter case, with or without ":" and a port.
bool host_allowed(std::string_view host);

// A request target as the routes see it. An absolute-form target ("http://"
// in any letter case, the authority, then the path and query) gives its path
// and query ("/" when the path is empty) and its authority; every other form
// stays as it is, with no authority.
struct OriginForm {
  std::string target;
  std::optional<std::string> authority;

  friend bool operator==(const OriginForm&, const OriginForm&) = default;
};
OriginForm origin_form(std::string_view target);

// The 403 for a request from elsewhere, or nothing when it may go on:
//  - Host missing, repeated or naming another host (DNS rebinding would
//    otherwise make any page same-origin with the API), or an absolute-form
//    target whose authority names another host, whatever the Host says;
//  - POST, PUT and DELETE with an Origin other than "http://" and the
//    request's own Host, or with Sec-Fetch-Site "cross-site" or
//    "same-site" (other ports of 127.0.0.1 are same-site). Requests with
//    neither field (curl, scripts) pass.
std::optional<Reply> refuse_foreign(const RequestHead& head);

// The 403 for a login callback from a client it does not serve, or nothing
// when it may go on to the key and the login window. The callback has two
// clients: the tab that the service's site sends here after sign-in (a
// top-level navigation: Sec-Fetch-Mode "navigate" and Sec-Fetch-Dest
// "document", from any site) and the page's own key field (same-origin:
// Sec-Fetch-Site "same-origin", or, where a browser sends no Sec-Fetch-Site,
// an Origin of "http://" and the request's own Host). Everything else a
// browser marks is refused: <img>, <script>, no-cors and cross-origin
// fetches, frames, other sites' and other ports' requests, and an Origin
// naming another page. A request with no Sec-Fetch field and no Origin
// (curl, scripts) passes. Run after refuse_foreign (the Host is known good).
std::optional<Reply> refuse_callback_client(const RequestHead& head);

enum class Endpoint : std::uint8_t {
  Index,
  Status,
  Connect,
  AddTunnel,
  RemoveTunnel,
  Disconnect,
  Logout,
  EnableP2p,
  Version,
  ListConfigs,
  SaveConfig,
  UpdateConfig,
  DeleteConfig,
  StartConfigs,
  AuthStart,
  AuthCallback,
  Fallback,
};

// Where a request goes: the endpoint, its path parameter (percent-decoded,
// valid UTF-8) and whether it takes a JSON body.
struct Route {
  Endpoint endpoint = Endpoint::Fallback;
  std::string id;
  bool json_body = false;

  friend bool operator==(const Route&, const Route&) = default;
};

// The route for a method and raw target, or the refusal: 405 (empty) for a
// known path with another method and for a path no route matches with a
// method other than GET; 400 "Invalid URL: Invalid UTF-8 in `id`" for a
// path parameter that is not UTF-8 once decoded. Paths match exactly, as
// sent (a trailing slash makes another path); the query is not part of it.
std::variant<Route, Reply> route(std::string_view method, std::string_view target);

// %XX sequences decoded once; a '%' not followed by two hexadecimal digits
// stays as it is.
std::string percent_decode(std::string_view text);

// Whether a Content-Type value is a JSON media type: type "application"
// with subtype "json" or a "+json" suffix, any letter case, parameters
// allowed.
bool json_content_type(std::string_view value);

// The framework's refusals of a JSON body.
Reply missing_json_content_type();           // 415
Reply body_too_large();                      // 413
Reply body_unreadable(std::string_view why);  // 400

}  // namespace vx::webui
