/*
 * Checks a request's head before any endpoint runs and builds the plain replies used to refuse it.
 * refuse_foreign and refuse_callback_client apply the Host and Origin rules on top of host_allowed
 * and own_origin. origin_form splits an absolute-form target into path and authority. route maps a
 * method and the path before '?' onto an Endpoint through the match_path table, then
 * percent-decodes the :id segment and checks it is UTF-8.
 */
#include "orvelline-client/src/webui/http_rules.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace vx::webui {
namespace {

using ascii::iequals;

bool all_digits(std::string_view s) {
  // Empty counts as not digits, so a Host of "localhost:" is refused.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A token character of HTTP (RFC 9110).
bool tchar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_state_changing(std::string_view method) { return method == "POST" || method == "PUT" || method == "DELETE"; }

// The methods a path answers, and the endpoint of each.
struct PathRoute {
  std::string_view method;
  Endpoint endpoint;
  bool json_body;
};

struct Match {
  // Two slots are enough because no branch of match_path adds more than two methods.
  std::array<PathRoute, 2> methods{};
  std::size_t count = 0;
  std::string_view raw_id;  // the :id segment, still percent-encoded
  bool has_id = false;
};

void add(Match& m, std::string_view method, Endpoint e, bool json_body = false) {
  m.methods[m.count++] = PathRoute{method, e, json_body};
}

// The path's routes; count 0 when no route has this path.
Match match_path(std::string_view path) {
  Match m;
  if (path == "/") {
    add(m, "GET", Endpoint::Index);
  } else if (path == "/api/status") {
    add(m, "GET", Endpoint::Status);
  } else if (path == "/api/connect") {
    add(m, "POST", Endpoint::Connect);
  } else if (path == "/api/tunnels") {
    add(m, "POST", Endpoint::AddTunnel, true);
  } else if (path == "/api/disconnect") {
    add(m, "POST", Endpoint::Disconnect);
  } else if (path == "/api/logout") {
    add(m, "POST", Endpoint::Logout);
  } else if (path == "/api/version") {
    add(m, "GET", Endpoint::Version);
  } else if (path == "/api/configs") {
    add(m, "GET", Endpoint::ListConfigs);
    add(m, "POST", Endpoint::SaveConfig, true);
  } else if (path == "/api/configs/start") {
    add(m, "POST", Endpoint::StartConfigs, true);
  } else if (constexpr std::string_view configs = "/api/configs/"; path.starts_with(configs)) {
    const std::string_view rest = path.substr(configs.size());
    if (!rest.empty() && rest.find('/') == std::string_view::npos) {
      add(m, "PUT", Endpoint::UpdateConfig, true);
      add(m, "DELETE", Endpoint::DeleteConfig);
      m.raw_id = rest;
      m.has_id = true;
    }
  } else if (path == "/api/auth/start") {
    add(m, "POST", Endpoint::AuthStart);
  } else if (path == "/api/auth/callback") {
    add(m, "GET", Endpoint::AuthCallback);
  } else if (constexpr std::string_view prefix = "/api/tunnels/"; path.starts_with(prefix)) {
    std::string_view rest = path.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      if (!rest.empty()) add(m, "DELETE", Endpoint::RemoveTunnel);
      m.raw_id = rest;
    } else if (slash > 0 && rest.substr(slash) == "/p2p") {
      add(m, "POST", Endpoint::EnableP2p);
      m.raw_id = rest.substr(0, slash);
    }
    m.has_id = m.count > 0;
  }
  return m;
}

}  // namespace

Reply json_reply(std::string body) { return Reply{200, std::string(kJsonType), std::move(body)}; }

Reply text_reply(unsigned status, std::string text) { return Reply{status, std::string(kTextType), std::move(text)}; }

Reply empty_reply(unsigned status) { return Reply{status, {}, {}}; }

bool host_allowed(std::string_view host) {
  std::string_view name = host;
  // Only the text after the last colon is taken as a port, and it must be all digits:
  // "LocalHost:8080" passes and "localhost:http" is refused.
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return iequals(name, "127.0.0.1") || iequals(name, "localhost");
}

// Whether the Origin field names the page this server serves under the
// request's Host.
bool own_origin(const RequestHead& head) {
  return head.origin && head.host && iequals(*head.origin, "http://" + *head.host);
}

Reply cross_site_refusal() { return text_reply(403, "Forbidden: cross-site request"); }

OriginForm origin_form(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !iequals(target.substr(0, kScheme.size()), kScheme)) {
    return OriginForm{std::string(target), std::nullopt};
  }
  const std::string_view rest = target.substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string path(end == std::string_view::npos ? std::string_view() : rest.substr(end));
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  return OriginForm{std::move(path), std::string(authority)};
}

std::optional<Reply> refuse_foreign(const RequestHead& head) {
  // An absolute-form target must name an allowed authority too, so an allowed Host alone cannot
  // pass a request aimed at another authority.
  const bool authority_foreign = head.target_authority && !host_allowed(*head.target_authority);
  if (!head.host || head.host_repeated || !host_allowed(*head.host) || authority_foreign) {
    return text_reply(403, "Forbidden: this server answers only to 127.0.0.1 and localhost");
  }
  // Reads such as GET pass once the Host is allowed; only POST, PUT and DELETE go on to the
  // cross-site checks.
  if (!is_state_changing(head.method)) return std::nullopt;
  if (head.origin && !own_origin(head)) return cross_site_refusal();
  if (head.sec_fetch_site && (iequals(*head.sec_fetch_site, "cross-site") || iequals(*head.sec_fetch_site, "same-site"))) {
    return cross_site_refusal();
  }
  return std::nullopt;
}

std::optional<Reply> refuse_callback_client(const RequestHead& head) {
  auto is = [](const std::optional<std::string>& field, std::string_view value) {
    return field && iequals(*field, value);
  };
  const bool navigation = is(head.sec_fetch_mode, "navigate") && is(head.sec_fetch_dest, "document");
  if (navigation) return std::nullopt;
  // A page of another origin, whatever else the request says.
  if (head.origin && !own_origin(head)) return cross_site_refusal();
  // A request with no Sec-Fetch field at all passes, unless its Origin already failed above.
  if (!head.sec_fetch_site && !head.sec_fetch_mode && !head.sec_fetch_dest) return std::nullopt;
  // With Sec-Fetch-Site present the request must be same-origin; with only mode or destination
  // present it must carry an Origin equal to its own.
  if (head.sec_fetch_site ? is(head.sec_fetch_site, "same-origin") : own_origin(head)) return std::nullopt;
  return cross_site_refusal();
}

std::variant<Route, Reply> route(std::string_view method, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  const Match m = match_path(path);
  if (m.count == 0) {
    // Unknown paths answer GET with the file fallback and every other method with an empty 405.
    if (method == "GET") return Route{Endpoint::Fallback, {}, false};
    return empty_reply(405);
  }
  for (std::size_t i = 0; i < m.count; ++i) {
    if (m.methods[i].method != method) continue;
    Route r{m.methods[i].endpoint, {}, m.methods[i].json_body};
    if (m.has_id) {
      // Decoding comes after the path split, so an id of "a%2Fb" decodes to "a/b" without changing
      // the route.
      r.id = percent_decode(m.raw_id);
      // "%C3%A9" decodes to valid UTF-8, while "%FF" does not and is refused with 400.
      if (!utf8::valid(r.id)) return text_reply(400, "Invalid URL: Invalid UTF-8 in `id`");
    }
    return r;
  }
  return empty_reply(405);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%'; otherwise, as with a non-hex pair like "%4G", the
    // characters are copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool json_content_type(std::string_view value) {
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = value.substr(0, slash);
  std::string_view rest = value.substr(slash + 1);
  std::size_t end = 0;
  while (end < rest.size() && tchar(rest[end])) ++end;
  const std::string_view subtype = rest.substr(0, end);
  rest = rest.substr(end);
  // The subtype ends at the first non-token character, while the type must be token characters
  // throughout.
  if (type.empty() || subtype.empty() || !std::all_of(type.begin(), type.end(), tchar)) return false;
  // After the subtype: nothing, or parameters after a ';' (blanks allowed).
  const std::size_t next = rest.find_first_not_of(" \t");
  // "application/json ; charset=utf-8" passes, but "application/json x" fails because something
  // other than ';' follows the blanks.
  if (next != std::string_view::npos && rest[next] != ';') return false;
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // Structured suffixes count: "application/vnd.api+json" passes, while a subtype of just "+json"
  // is too short.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

Reply missing_json_content_type() { return text_reply(415, "Expected request with `Content-Type: application/json`"); }

Reply body_too_large() { return text_reply(413, "Failed to buffer the request body: length limit exceeded"); }

Reply body_unreadable(std::string_view why) {
  return text_reply(400, "Failed to buffer the request body: " + std::string(why));
}

}  // namespace vx::webui
