// What the direct HTTPS server makes of a visitor's first read: the Host
// line, the probe, the route, and the fixed replies.
#include "orvelline-client/src/direct/https/https_first_read.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace vx::direct {
namespace {

using namespace std::string_literals;

struct HostCase {
  const char* name;
  std::string request;
  std::optional<std::string> host;
};

TEST(ExtractHost, ReadsTheFirstHostLineAsReceived) {
  const HostCase cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n", "app.example.test"},
      {"upper case name, value case kept, port dropped", "GET / HTTP/1.1\r\nHOST: App.Example:8443\r\n\r\n",
       "App.Example"},
      {"padded value", "GET / HTTP/1.1\r\nHost:  a.b.c  \r\n\r\n", "a.b.c"},
      {"no blank after the colon", "GET / HTTP/1.1\r\nhost:a.b\r\n\r\n", "a.b"},
      {"bracketed IPv6 keeps the text before the first colon", "GET / HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n", "["},
      {"empty value is an empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", ""},
      {"blank-only value is an empty host", "GET / HTTP/1.1\r\nHost:   \r\n\r\n", ""},
      {"a leading blank is no Host line", "GET / HTTP/1.1\r\n Host: a.b\r\n\r\n", std::nullopt},
      {"a blank before the colon is no Host line", "GET / HTTP/1.1\r\nHost : a.b\r\n\r\n", std::nullopt},
      {"a longer header name is no Host line", "GET / HTTP/1.1\r\nHostname: a.b\r\nX-Host: c\r\n\r\n",
       std::nullopt},
      {"no Host line", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt},
      {"empty input", "", std::nullopt},
      {"the first of two wins", "GET / HTTP/1.1\r\nHost: one.t\r\nHost: two.t\r\n\r\n", "one.t"},
      {"line feeds alone end lines", "GET / HTTP/1.1\nHost: lf.t\n\n", "lf.t"},
      {"a last line without line feed counts, its CR trimmed", "GET / HTTP/1.1\r\nHost: end.t\r", "end.t"},
      {"a Host line may be the first line", "Host: first.t", "first.t"},
      {"an invalid byte becomes U+FFFD", "GET / HTTP/1.1\r\nHost: a\xff.b\r\n\r\n", "a\xEF\xBF\xBD.b"},
      {"a cut sequence becomes one U+FFFD", "GET / HTTP/1.1\r\nHost: \xE2\x82.b\r\n\r\n", "\xEF\xBF\xBD.b"},
      {"Unicode white space is trimmed", "GET / HTTP/1.1\r\nHost:\xC2\xA0u.t\xE3\x80\x80\r\n\r\n", "u.t"},
      {"an invalid first line does not hide the Host line", "GET /\xC3\x28\xff HTTP/1.1\r\nHost: app.t\r\n\r\n",
       "app.t"},
  };
  for (const HostCase& c : cases) {
    EXPECT_EQ(extract_host(c.request), c.host) << c.name;
  }
}

TEST(ExtractHost, SubdomainIsTheFirstLabel) {
  EXPECT_EQ(subdomain_of("App.Example"), "App");
  EXPECT_EQ(subdomain_of("a.b.c"), "a");
  EXPECT_EQ(subdomain_of("single"), "single");
  EXPECT_EQ(subdomain_of(""), "");
  EXPECT_EQ(subdomain_of(".x"), "");
}

struct JudgeCase {
  const char* name;
  std::string first_read;
  FirstReadAction action;
  std::string subdomain;
};

TEST(JudgeFirstRead, ProbeThenHostThenRoute) {
  const std::map<std::string, std::string> routes = {{"app", "127.0.0.1:8080"}, {"other", "127.0.0.1:9090"}};
  const RouteLookup lookup = [&](const std::string& sub) -> std::optional<std::string> {
    auto it = routes.find(sub);
    if (it == routes.end()) return std::nullopt;
    return it->second;
  };
  using A = FirstReadAction;
  const JudgeCase cases[] = {
      {"probe without Host", "GET /.well-known/p2p-probe HTTP/1.1\r\n\r\n", A::kProbe, ""},
      {"probe with a Host that has no route", "GET /.well-known/p2p-probe HTTP/1.1\r\nHost: nope.t\r\n\r\n",
       A::kProbe, ""},
      {"probe marker inside a body",
       "POST /x HTTP/1.1\r\nHost: app.t\r\nContent-Length: 26\r\n\r\nGET /.well-known/p2p-probe", A::kProbe, ""},
      {"probe marker in lower case is no probe", "get /.well-known/p2p-probe HTTP/1.1\r\n\r\n", A::kMissingHost,
       ""},
      {"a longer probe path still holds the marker", "GET /.well-known/p2p-probe-x HTTP/1.1\r\n\r\n", A::kProbe,
       ""},
      {"no Host line", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", A::kMissingHost, ""},
      {"leading blank", "GET / HTTP/1.1\r\n Host: app.t\r\n\r\n", A::kMissingHost, ""},
      {"routed", "GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n", A::kRelay, "app"},
      {"routed with port", "GET / HTTP/1.1\r\nHost: other.example.test:443\r\n\r\n", A::kRelay, "other"},
      {"padded value", "GET / HTTP/1.1\r\nHost:   app.t   \r\n\r\n", A::kRelay, "app"},
      {"empty value has no route", "GET / HTTP/1.1\r\nHost:\r\n\r\n", A::kNoRoute, ""},
      {"unknown subdomain", "GET / HTTP/1.1\r\nHost: nope.example.test\r\n\r\n", A::kNoRoute, "nope"},
      {"routes match case exactly", "GET / HTTP/1.1\r\nHOST: App.Example:8443\r\n\r\n", A::kNoRoute, "App"},
      {"bracketed IPv6", "GET / HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n", A::kNoRoute, "["},
      {"non-UTF-8 request target", "GET /\xff\xfe HTTP/1.1\r\nHost: app.t\r\n\r\n", A::kRelay, "app"},
  };
  for (const JudgeCase& c : cases) {
    const FirstReadVerdict v = judge_first_read(c.first_read, lookup);
    EXPECT_EQ(v.action, c.action) << c.name;
    EXPECT_EQ(v.subdomain, c.subdomain) << c.name;
    EXPECT_EQ(v.local_addr, c.action == A::kRelay ? routes.at(c.subdomain) : "") << c.name;
  }
}

TEST(JudgeFirstRead, EmptySubdomainRoutesWhenARouteHasIt) {
  const RouteLookup lookup = [](const std::string& sub) -> std::optional<std::string> {
    if (sub.empty()) return "127.0.0.1:1";
    return std::nullopt;
  };
  EXPECT_EQ(judge_first_read("GET / HTTP/1.1\r\nHost:\r\n\r\n", lookup).action, FirstReadAction::kRelay);
}

TEST(FixedReplies, SizesAndLengthsAgree) {
  struct Reply {
    FirstReadAction action;
    std::size_t size;
    std::string status_line;
  };
  const Reply replies[] = {{FirstReadAction::kProbe, 66, "HTTP/1.1 200 OK"},
                           {FirstReadAction::kMissingHost, 67, "HTTP/1.1 400 Bad Request"},
                           {FirstReadAction::kNoRoute, 65, "HTTP/1.1 502 Bad Gateway"}};
  for (const Reply& r : replies) {
    const std::string text(fixed_reply(r.action));
    EXPECT_EQ(text.size(), r.size) << r.status_line;
    EXPECT_EQ(text.substr(0, text.find("\r\n")), r.status_line);
    const auto head_end = text.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const auto cl = text.find("Content-Length: ");
    ASSERT_LT(cl, head_end);
    EXPECT_EQ(std::stoul(text.substr(cl + 16)), text.size() - head_end - 4) << r.status_line;
    EXPECT_EQ(text.find("Connection"), std::string::npos);
  }
  EXPECT_TRUE(fixed_reply(FirstReadAction::kRelay).empty());
}

}  // namespace
}  // namespace vx::direct
