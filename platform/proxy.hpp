#pragma once
// The user's proxy settings for outgoing HTTPS. Everywhere the environment
// comes first (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY; no_proxy,
// NO_PROXY: the first one set and not empty). On Windows, without any of
// those, the per-user settings apply: the registry's ProxyEnable /
// ProxyServer / ProxyOverride, else automatic detection or a configuration
// script (the system resolves those for each address).
//
// The parsers and the bypass decision are pure, so both systems test them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::proxy {

// Addresses that go without the proxy.
struct Bypass {
  bool all = false;                    // "*"
  bool plain_hosts = false;            // "<local>": names without a dot
  std::vector<std::string> wildcards;  // whole-host patterns, '*' any run
  std::vector<std::string> domains;    // a name or address and its subdomains
  std::vector<std::string> ranges;     // "address/bits"
  // The list as written (NO_PROXY's text is handed to libcurl unchanged).
  std::string text;
};

struct Settings {
  // The proxy for HTTPS: a URL ("http://host:port", credentials allowed) or
  // "host:port". Absent: no fixed proxy.
  std::optional<std::string> proxy;
  Bypass bypass;
  // Windows only: let the system find the proxy (WPAD) or run this script.
  bool auto_detect = false;
  std::string auto_config_url;
  // Where the settings came from, for log lines: "environment", "registry",
  // "system" (the system's own record of the user's choice) or "none".
  std::string source = "none";
};

using Getenv = std::function<std::optional<std::string>(const char*)>;

// The environment's settings through `getenv` (a set but empty variable
// counts as unset).
Settings from_environment(const Getenv& getenv);

// The proxy for HTTPS named by a ProxyServer value: "host:port" for every
// scheme, or a list "http=h:p;https=h:p;socks=h:p" (blanks around entries
// ignored) of which only "https" counts. Absent when it names none.
std::optional<std::string> parse_proxy_server(std::string_view value);

// A ProxyOverride value: entries split at ';' (and blanks), "<local>" and
// patterns matching the whole host, '*' any run ("*.example.com", "10.*",
// "intranet"); a scheme before "://" and a ":port" after are dropped.
Bypass parse_proxy_override(std::string_view value);

// A NO_PROXY value: entries split at ',' (and blanks); "*" alone is every
// address; a name matches itself and its subdomains (a leading dot is
// dropped), an address matches itself, "a.b.c.d/n" and "v6/n" match a range.
Bypass parse_no_proxy(std::string_view value);

// Whether `host` (a name or an address; brackets of IPv6 allowed) goes
// without the proxy. Letter case does not count.
bool bypassed(const Bypass& bypass, std::string_view host);

// A proxy text split into what a client needs. Absent for an unusable text.
struct Endpoint {
  std::string scheme;  // "http", "https", "socks5", ... (lower case; "http" when none is given)
  std::string host;    // without brackets
  unsigned port = 0;   // 0 when none is given
  std::string user, password;  // percent-decoded
};
std::optional<Endpoint> parse_endpoint(std::string_view text);

// The settings in force for this user now (see the top of this file).
Settings user_settings();

}  // namespace vx::proxy
