/*
 * Builds proxy Settings from the environment or, on Windows, from the per-user registry and
 * WinHTTP's record, and decides per host whether the proxy is skipped. Both list parsers fill one
 * Bypass: ProxyOverride entries become whole-host wildcards, and NO_PROXY entries become domains
 * and address ranges. bypassed() then tries these in a fixed order. Names are compared lower-cased
 * and addresses as 16-byte values, so two spellings of one IPv6 address match. parse_endpoint
 * splits the chosen proxy text into the parts a client needs.
 */
#include "platform/proxy.hpp"

#include "common/ascii.hpp"
#include "platform/os.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include "platform/windows_api.hpp"
#include <winhttp.h>
#endif

namespace vx::proxy {
namespace {

using ascii::lower;

bool blank(char c) { return ascii::kLineBlanks.find(c) != std::string_view::npos; }

std::string_view trim(std::string_view s) { return ascii::trim(s, ascii::kLineBlanks); }

// Splits at any of `seps` and at blanks; empty pieces dropped.
std::vector<std::string_view> split(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The loop runs one past the end so the last piece is flushed. A separator only closes a piece,
  // so "a;;b" and "a; b" both give "a" and "b".
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos || blank(s[i])) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// '*' matches any run (also an empty one); everything else itself.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with one backtrack point: star keeps the latest '*' and mark how much text it
  // has taken. On a mismatch the star takes one more character and matching resumes after it, so
  // "*.corp" on "a.b.corp" grows the star until it covers "a.b". Trailing stars left at the end
  // may match nothing.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), or nothing.
std::optional<std::array<std::uint8_t, 16>> parse_address(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  // IPv4
  {
    int parts = 0;
    std::size_t i = 0;
    std::array<std::uint8_t, 4> v4{};
    bool ok = !s.empty();
    while (ok && parts < 4) {
      std::size_t j = i;
      unsigned v = 0;
      while (j < s.size() && j - i < 4 && std::isdigit(static_cast<unsigned char>(s[j]))) v = v * 10 + (s[j++] - '0');
      // A part is one to three digits with a value of at most 255; the digit loop reads a fourth
      // digit only to refuse it. Leading zeros pass, so "010" reads as 10.
      if (j == i || j - i > 3 || v > 255) ok = false;
      else v4[parts++] = static_cast<std::uint8_t>(v);
      if (!ok) break;
      // Parts one to three need a following '.', and the fourth must end the text. "1.2.3" and
      // "1.2.3.4.5" therefore fail here, and fail again as IPv6 because they have no ':'.
      if (parts < 4) {
        if (j >= s.size() || s[j] != '.') ok = false;
        i = j + 1;
      } else if (j != s.size()) {
        ok = false;
      }
    }
    if (ok && parts == 4) {
      out[10] = out[11] = 0xff;
      std::copy(v4.begin(), v4.end(), out.begin() + 12);
      return out;
    }
  }
  // IPv6 (no embedded IPv4 form)
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  // Groups before "::" go to head and groups after it to tail; the gap is then filled with zero
  // groups. "fe80::1" gives head {0xfe80} and tail {1}, which become fe80,0,0,0,0,0,0,1. A lone
  // "::" reads as all zeros.
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  std::size_t i = 0;
  if (s.substr(0, 2) == "::") {
    gap = true;
    i = 2;
  }
  while (i < s.size()) {
    std::size_t j = i;
    unsigned v = 0;
    while (j < s.size() && j - i < 5 && std::isxdigit(static_cast<unsigned char>(s[j]))) {
      const char c = ascii::lower(s[j++]);
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (j == i || j - i > 4) return std::nullopt;
    (gap ? tail : head).push_back(static_cast<std::uint16_t>(v));
    if (j == s.size()) break;
    if (s[j] != ':') return std::nullopt;
    // Only one "::" is allowed. One at the very end ("1::") stops the loop with the gap open,
    // while a lone trailing ':' is refused just below.
    if (j + 1 < s.size() && s[j + 1] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      j += 1;
      if (j + 1 == s.size()) break;
    }
    i = j + 1;
    if (i == s.size()) return std::nullopt;
  }
  const std::size_t groups = head.size() + tail.size();
  // Without a gap exactly eight groups are needed. With one, at most seven are allowed, as "::"
  // stands for at least one zero group.
  if (groups > 8 || (!gap && groups != 8) || (gap && groups == 8)) return std::nullopt;
  std::vector<std::uint16_t> all = head;
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (std::size_t k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(all[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(all[k] & 0xff);
  }
  return out;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

// Only NO_PROXY entries containing '/' get here, and the prefix length must be one to three
// digits.
bool in_range(std::string_view range, const std::array<std::uint8_t, 16>& addr) {
  const auto slash = range.find('/');
  const auto net = parse_address(range.substr(0, slash));
  if (!net) return false;
  const std::string_view bits_text = range.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3 ||
      !std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return false;
  unsigned bits = static_cast<unsigned>(std::atoi(std::string(bits_text).c_str()));
  if (is_v4_mapped(*net) != is_v4_mapped(addr)) return false;
  if (is_v4_mapped(*net)) {
    if (bits > 32) return false;
    bits += 96;
  } else if (bits > 128) {
    return false;
  }
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned byte = i / 8, bit = 7 - i % 8;
    if (((*net)[byte] >> bit & 1) != (addr[byte] >> bit & 1)) return false;
  }
  return true;
}

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only a '%' followed by two hex digits is decoded; "a%zz" stays as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// For each setting, the first listed variable with a non-empty value wins. A NO_PROXY list is kept
// even without a proxy, but source reads "environment" only when a proxy was found.
Settings from_environment(const Getenv& getenv) {
  Settings s;
  auto first = [&](std::initializer_list<const char*> names) -> std::optional<std::string> {
    for (const char* n : names) {
      if (auto v = getenv(n); v && !v->empty()) return v;
    }
    return std::nullopt;
  };
  s.proxy = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (auto no = first({"no_proxy", "NO_PROXY"})) s.bypass = parse_no_proxy(*no);
  if (s.proxy) s.source = "environment";
  return s;
}

std::optional<std::string> parse_proxy_server(std::string_view value) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  // Example: "a:1;b:2" gives "a:1".
  if (value.find('=') == std::string_view::npos) {
    // One server for every scheme (a list without names takes its first).
    auto parts = split(value, ";");
    if (parts.empty()) return std::nullopt;
    return std::string(parts.front());
  }
  // Entries without '=' are skipped, and names are trimmed and lower-cased, so "http=a:80; HTTPS =
  // b:443" gives "b:443". An https entry with an empty server lets the scan go on. After the last
  // entry start passes size, which ends the loop.
  for (std::size_t start = 0; start <= value.size();) {
    const std::size_t end = std::min(value.find(';', start), value.size());
    const std::string_view entry = value.substr(start, end - start);
    start = end + 1;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(trim(entry.substr(0, eq))) != "https") continue;
    const std::string_view server = trim(entry.substr(eq + 1));
    if (!server.empty()) return std::string(server);
  }
  return std::nullopt;
}

Bypass parse_proxy_override(std::string_view value) {
  Bypass b;
  b.text = std::string(value);
  for (std::string_view entry : split(value, ";")) {
    std::string e = lower(entry);
    if (e == "<local>") {
      b.plain_hosts = true;
      continue;
    }
    if (const auto scheme = e.find("://"); scheme != std::string::npos) e.erase(0, scheme + 3);
    // A port after the host (not inside an IPv6 address).
    if (const auto colon = e.rfind(':'); colon != std::string::npos && e.find(':') == colon) e.erase(colon);
    if (e.size() >= 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    if (e == "*") b.all = true;
    else if (!e.empty()) b.wildcards.push_back(std::move(e));
  }
  return b;
}

Bypass parse_no_proxy(std::string_view value) {
  Bypass b;
  b.text = std::string(value);
  for (std::string_view entry : split(value, ",")) {
    std::string e = lower(entry);
    if (e == "*") {
      b.all = true;
      continue;
    }
    // Range entries are kept whole and are only tried in bypassed() when the host is an address.
    if (e.find('/') != std::string::npos) {
      b.ranges.push_back(std::move(e));
      continue;
    }
    if (e.size() >= 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    // A name's leading dot (".example.com") changes nothing.
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    // A port after a name or an IPv4 address is ignored.
    if (const auto colon = e.rfind(':'); colon != std::string::npos && e.find(':') == colon) e.erase(colon);
    if (!e.empty()) b.domains.push_back(std::move(e));
  }
  return b;
}

// The order is all, then <local> for dot-free names that are not addresses, then wildcards,
// domains and ranges; the first hit wins.
bool bypassed(const Bypass& bypass, std::string_view host_in) {
  if (bypass.all) return true;
  const std::string host = lower(unbracket(host_in));
  if (host.empty()) return false;
  const auto addr = parse_address(host);
  if (bypass.plain_hosts && !addr && host.find('.') == std::string::npos) return true;
  for (const auto& w : bypass.wildcards)
    if (wildcard_match(w, host)) return true;
  for (const auto& d : bypass.domains) {
    if (host == d) return true;
    if (addr) {
      if (const auto a = parse_address(d); a && *a == *addr) return true;
      continue;
    }
    // Only on a label boundary: "example.com" covers "a.example.com" but not "badexample.com".
    if (host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
        host[host.size() - d.size() - 1] == '.')
      return true;
  }
  if (addr) {
    for (const auto& r : bypass.ranges)
      if (in_range(r, *addr)) return true;
  }
  return false;
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  text = trim(text);
  Endpoint e;
  e.scheme = "http";
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    e.scheme = lower(text.substr(0, sep));
    text.remove_prefix(sep + 3);
  }
  // The authority ends at the first '/', '?' or '#'.
  text = text.substr(0, std::min(text.find_first_of("/?#"), text.size()));
  // The last '@' ends the credentials, and their first ':' splits user from password, so a
  // password may hold ':'.
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    const std::string_view cred = text.substr(0, at);
    const auto colon = cred.find(':');
    e.user = percent_decode(cred.substr(0, colon));
    if (colon != std::string_view::npos) e.password = percent_decode(cred.substr(colon + 1));
    text.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    e.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // Without brackets, the last ':' starts the port; a host that still holds a ':' is refused.
    const auto colon = text.rfind(':');
    e.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
    if (e.host.find(':') != std::string::npos) return std::nullopt;
  }
  if (e.host.empty()) return std::nullopt;
  // The port must be one to five digits with a value from 1 to 65535, so "0" and "70000" fail.
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    e.port = static_cast<unsigned>(std::atoi(std::string(port).c_str()));
    if (e.port == 0 || e.port > 65535) return std::nullopt;
  }
  return e;
}

namespace {

std::optional<std::string> process_env(const char* name) {
#ifdef _WIN32
  // The wide environment, in UTF-8.
  const wchar_t* v = _wgetenv(os::to_wide(name).c_str());
  if (!v || !*v) return std::nullopt;
  return os::from_wide(v);
#else
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
#endif
}

#ifdef _WIN32
std::string narrow(const wchar_t* w) { return w ? os::from_wide(w) : std::string(); }

constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A text value (an expandable one comes expanded).
std::optional<std::string> registry_text(const wchar_t* name) {
  // The first call only asks for the size in bytes, terminator included; a value shorter than one
  // wide character counts as absent.
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, name, RRF_RT_REG_SZ, nullptr, nullptr,
                   &size) != ERROR_SUCCESS ||
      size < sizeof(wchar_t))
    return std::nullopt;
  std::wstring buf(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, name, RRF_RT_REG_SZ, nullptr,
                   buf.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  return narrow(buf.c_str());
}

std::optional<DWORD> registry_number(const wchar_t* name) {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return value;
}
#endif

}  // namespace

// Outside Windows only the environment counts. On Windows a proxy from the environment wins, then
// an enabled registry proxy naming an HTTPS server, then WinHTTP's record. The registry's
// AutoConfigURL is used only when that record cannot be read.
Settings user_settings() {
  Settings env = from_environment(process_env);
#ifndef _WIN32
  return env;
#else
  if (env.proxy) return env;
  // The registry's manual proxy.
  if (registry_number(L"ProxyEnable").value_or(0) != 0) {
    if (auto server = registry_text(L"ProxyServer")) {
      if (auto https = parse_proxy_server(*server)) {
        Settings s;
        s.proxy = std::move(https);
        // Here the bypass list is ProxyOverride alone; the environment's NO_PROXY is not merged
        // in.
        s.bypass = parse_proxy_override(registry_text(L"ProxyOverride").value_or(""));
        s.source = "registry";
        return s;
      }
    }
  }
  // The system's record of the user's choice: automatic detection, a
  // configuration script, or a manual proxy the registry values above miss.
  Settings s;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    s.auto_detect = ie.fAutoDetect != FALSE;
    s.auto_config_url = narrow(ie.lpszAutoConfigUrl);
    if (auto https = parse_proxy_server(narrow(ie.lpszProxy))) {
      s.proxy = std::move(https);
      s.bypass = parse_proxy_override(narrow(ie.lpszProxyBypass));
    }
    if (s.proxy || s.auto_detect || !s.auto_config_url.empty()) s.source = "system";
    // WinHTTP allocates these strings and the caller frees them with GlobalFree; they were already
    // copied out above.
    if (ie.lpszAutoConfigUrl) GlobalFree(ie.lpszAutoConfigUrl);
    if (ie.lpszProxy) GlobalFree(ie.lpszProxy);
    if (ie.lpszProxyBypass) GlobalFree(ie.lpszProxyBypass);
  } else if (auto url = registry_text(L"AutoConfigURL")) {
    s.auto_config_url = *url;
    s.source = "registry";
  }
  // The environment's NO_PROXY still counts.
  if (!env.bypass.text.empty() && !s.proxy) s.bypass = env.bypass;
  return s;
#endif
}

}  // namespace vx::proxy
