// The proxy settings' parsers and the bypass decision (pure, so they run
// on both systems), and the redirect address steps of the HTTP client.
#include "platform/http_client.hpp"
#include "platform/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace vx::proxy;

TEST(ProxyServer, PicksTheHttpsServer) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"proxy.corp:8080", "proxy.corp:8080"},
      {"  proxy.corp:8080  ", "proxy.corp:8080"},
      {"http://proxy.corp:3128", "http://proxy.corp:3128"},
      {"http=web:80;https=secure:443;ftp=files:21", "secure:443"},
      {"HTTPS = secure:443 ; http=web:80", "secure:443"},
      {"https=http://secure:8443", "http://secure:8443"},
      // A list naming only other schemes has nothing for HTTPS.
      {"http=web:80", std::nullopt},
      {"socks=sock:1080", std::nullopt},
      {"https=", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(parse_proxy_server(value), want) << value;
}

TEST(ProxyBypass, ProxyOverrideTable) {
  const Bypass b = parse_proxy_override("*.corp.example; 10.*;<local>;intranet.example.org:8080 http://Wiki.Example");
  EXPECT_TRUE(b.plain_hosts);
  const std::map<std::string, bool> hosts = {
      {"build.corp.example", true},   {"a.b.corp.example", true}, {"corp.example", false},
      {"10.1.2.3", true},             {"110.1.2.3", false},       {"printer", true},
      {"intranet.example.org", true}, {"wiki.example", true},     {"WIKI.EXAMPLE", true},
      {"releases.example.net", false}, {"127.0.0.1", false},      {"[::1]", false},
  };
  for (const auto& [host, want] : hosts) EXPECT_EQ(bypassed(b, host), want) << host;
  EXPECT_TRUE(bypassed(parse_proxy_override("*"), "anything.example"));
  EXPECT_FALSE(bypassed(parse_proxy_override(""), "anything.example"));
  // Without <local>, a name without a dot goes through the proxy.
  EXPECT_FALSE(bypassed(parse_proxy_override("*.corp.example"), "printer"));
}

TEST(ProxyBypass, NoProxyTable) {
  const Bypass b = parse_no_proxy("localhost, .corp.example,example.org:443,192.168.0.0/16,fd00::/8,[::1],10.0.0.7");
  const std::map<std::string, bool> hosts = {
      {"localhost", true},          {"corp.example", true},       {"build.corp.example", true},
      {"notcorp.example", false},   {"example.org", true},        {"www.example.org", true},
      {"192.168.4.5", true},        {"192.169.0.1", false},       {"fd12::1", true},
      {"fe80::1", false},           {"::1", true},                {"[::1]", true},
      {"10.0.0.7", true},           {"10.0.0.70", false},         {"LOCALHOST", true},
      {"127.0.0.1", false},
  };
  for (const auto& [host, want] : hosts) EXPECT_EQ(bypassed(b, host), want) << host;
  EXPECT_TRUE(bypassed(parse_no_proxy("*"), "anything.example"));
  // "*" counts only alone; as a part of a name it is nothing special.
  EXPECT_FALSE(bypassed(parse_no_proxy("*.example"), "a.example"));
  // Malformed ranges match nothing (and break nothing else).
  const Bypass odd = parse_no_proxy("10.0.0.0/33,10.0.0.0/x,::/129,host.example");
  EXPECT_FALSE(bypassed(odd, "10.0.0.1"));
  EXPECT_TRUE(bypassed(odd, "host.example"));
  // An IPv4 range never matches an IPv6 address and the other way round.
  EXPECT_FALSE(bypassed(parse_no_proxy("0.0.0.0/0"), "::1"));
  EXPECT_TRUE(bypassed(parse_no_proxy("0.0.0.0/0"), "8.8.8.8"));
  EXPECT_TRUE(bypassed(parse_no_proxy("127.0.0.0/8"), "127.0.0.1"));
}

TEST(ProxyEnvironment, FirstSetVariableWins) {
  using Env = std::map<std::string, std::string>;
  const std::vector<std::pair<Env, std::optional<std::string>>> cases = {
      {{}, std::nullopt},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, "http://lower:1"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"ALL_PROXY", "http://all:1"}}, "http://upper:1"},
      {{{"all_proxy", "http://all:1"}, {"ALL_PROXY", "http://ALL:1"}}, "http://all:1"},
      // An empty variable counts as unset; HTTP_PROXY is not for HTTPS.
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:1"}}, "http://upper:1"},
      {{{"HTTP_PROXY", "http://plain:1"}, {"http_proxy", "http://plain:1"}}, std::nullopt},
  };
  for (const auto& [env, want] : cases) {
    const Settings s = from_environment([&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(s.proxy, want);
    EXPECT_EQ(s.source, want ? "environment" : "none");
  }
  const Settings s = from_environment([](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "NO_PROXY") return "upper.example";
    if (std::string(name) == "no_proxy") return "lower.example";
    return std::nullopt;
  });
  EXPECT_EQ(s.bypass.text, "lower.example");
  EXPECT_TRUE(bypassed(s.bypass, "lower.example"));
  EXPECT_FALSE(bypassed(s.bypass, "upper.example"));
}

TEST(ProxyEndpoint, SplitsTheAddress) {
  struct Case {
    std::string text;
    bool ok;
    std::string scheme, host;
    unsigned port;
    std::string user, password;
  };
  const std::vector<Case> cases = {
      {"proxy.corp:8080", true, "http", "proxy.corp", 8080, "", ""},
      {"http://proxy.corp:3128/", true, "http", "proxy.corp", 3128, "", ""},
      {"HTTP://proxy.corp", true, "http", "proxy.corp", 0, "", ""},
      {"socks5://127.0.0.1:1080", true, "socks5", "127.0.0.1", 1080, "", ""},
      {"http://al%40ice:p%3Ass@proxy:80", true, "http", "proxy", 80, "al@ice", "p:ss"},
      {"http://[::1]:8080", true, "http", "::1", 8080, "", ""},
      {"http://[::1]", true, "http", "::1", 0, "", ""},
      {"http://:8080", false, "", "", 0, "", ""},
      {"http://proxy:0", false, "", "", 0, "", ""},
      {"http://proxy:65536", false, "", "", 0, "", ""},
      {"http://proxy:80x", false, "", "", 0, "", ""},
      {"::1:8080", false, "", "", 0, "", ""},
      {"http://[::1", false, "", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    const auto e = parse_endpoint(c.text);
    ASSERT_EQ(e.has_value(), c.ok) << c.text;
    if (!e) continue;
    EXPECT_EQ(e->scheme, c.scheme) << c.text;
    EXPECT_EQ(e->host, c.host) << c.text;
    EXPECT_EQ(e->port, c.port) << c.text;
    EXPECT_EQ(e->user, c.user) << c.text;
    EXPECT_EQ(e->password, c.password) << c.text;
  }
}

TEST(HttpRedirect, ResolvesLocations) {
  const std::string base = "https://releases.example:8443/cli/latest/asset.exe?sig=1";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://mirror.example/a", "https://mirror.example/a"},
      {"http://mirror.example/a", "http://mirror.example/a"},
      {"//mirror.example/a", "https://mirror.example/a"},
      {"/mirror/b", "https://releases.example:8443/mirror/b"},
      {"other.exe", "https://releases.example:8443/cli/latest/other.exe"},
      {"?sig=2", "https://releases.example:8443/cli/latest/asset.exe?sig=2"},
      {"/x#part", "https://releases.example:8443/x"},
  };
  for (const auto& [location, want] : cases) EXPECT_EQ(vx::http::resolve_location(base, location), want) << location;
  EXPECT_EQ(vx::http::resolve_location("https://h.example", "a"), "https://h.example/a");
  EXPECT_EQ(vx::http::resolve_location("not absolute", "/a"), "");
  EXPECT_TRUE(vx::http::is_https("HTTPS://h.example/"));
  EXPECT_FALSE(vx::http::is_https("http://h.example/"));
  EXPECT_FALSE(vx::http::is_https("httpsx://h.example/"));
}
