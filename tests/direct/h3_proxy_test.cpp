// The request proxy's rules: which host and tunnel a request names, what
// reaches the local service and what goes back to the visitor.
#include "orvelline-client/src/direct/quic/h3_proxy.hpp"

#include <gtest/gtest.h>

namespace vx::direct {
namespace {

H3RequestHead head(std::string authority, std::vector<Field> fields = {}, std::string path = "/") {
  H3RequestHead h;
  h.method = "GET";
  h.scheme = "https";
  h.authority = std::move(authority);
  h.path = std::move(path);
  h.fields = std::move(fields);
  return h;
}

TEST(H3Routing, HostAndSubdomainOfARequest) {
  struct Case {
    H3RequestHead head;
    std::string host, subdomain;
  };
  const Case cases[] = {
      {head("App.tunnels.test:8443"), "App.tunnels.test", "App"},
      {head("user:pw@abc.tunnels.test:443"), "abc.tunnels.test", "abc"},
      {head("[::1]:4433"), "[::1]", "[::1]"},
      {head("localhost"), "localhost", "localhost"},
      {head("", {{"host", "abc.tunnels.test:8443"}}), "abc.tunnels.test", "abc"},
      {head("", {{"host", "first.test"}, {"host", "second.test"}}), "first.test", "first"},
      {head("", {{"host", "abc.tunnels.test\x01"}}), "", ""},
      {head("", {{"host", "\xc3\xa9.test"}}), "", ""},
      {head(""), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_host(c.head), c.host) << c.head.authority;
    EXPECT_EQ(subdomain_of(request_host(c.head)), c.subdomain) << c.head.authority;
  }
}

TEST(H3Routing, RoutesMatchExactly) {
  RouteTable t;
  t.add("app", "127.0.0.1:3000");
  EXPECT_FALSE(t.find("App"));
  EXPECT_EQ(t.find("app"), "127.0.0.1:3000");
  t.add("app", "127.0.0.1:4000");  // replaces
  EXPECT_EQ(t.find("app"), "127.0.0.1:4000");
  t.remove("app");
  t.remove("app");  // absent: nothing happens
  EXPECT_FALSE(t.find("app"));
}

TEST(H3Request, MethodPathAndLength) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "GET"}, {"POST", "POST"}, {"PUT", "PUT"}, {"DELETE", "DELETE"}, {"PATCH", "PATCH"},
           {"HEAD", "HEAD"}, {"OPTIONS", "OPTIONS"}, {"PROPFIND", "GET"}, {"TRACE", "GET"}, {"CONNECT", "GET"},
           {"get", "GET"}})
    EXPECT_EQ(local_method(in), out) << in;

  EXPECT_EQ(log_path(head("a", {}, "/a/b?x=1")), "/a/b");
  EXPECT_EQ(log_path(head("a", {}, "?x=1")), "/");
  auto connect = head("a", {}, "");
  connect.scheme.clear();
  EXPECT_EQ(log_path(connect), "");

  EXPECT_EQ(declared_length({{"content-length", "3000000"}}), 3000000u);
  EXPECT_EQ(declared_length({{"content-length", "5"}, {"content-length", "5"}}), 5u);
  EXPECT_FALSE(declared_length({}));
  EXPECT_FALSE(declared_length({{"content-length", "5"}, {"content-length", "6"}}));
  EXPECT_FALSE(declared_length({{"content-length", "-1"}}));
  EXPECT_FALSE(declared_length({{"content-length", "99999999999999999999"}}));
}

TEST(H3Request, FieldsForTheLocalService) {
  const std::vector<Field> in = {
      {"x-a", "1"},           {"cookie", "a=1"},    {"host", "visitor.test"}, {"x-b", "2"},
      {"x-a", "3"},           {"cookie", "b=2"},    {"connection", "close"},  {"te", "trailers"},
      {"keep-alive", "5"},    {"upgrade", "h2c"},   {"proxy-connection", "x"}, {"transfer-encoding", "chunked"},
      {"content-length", "4"}, {"expect", "100-continue"}, {"x-bin", "caf\xc3\xa9"}, {"x-tab", "a\tb"},
  };
  const std::vector<Field> want = {
      {"x-a", "1"}, {"x-a", "3"}, {"cookie", "a=1; b=2"}, {"x-b", "2"}, {"x-tab", "a\tb"}, {"accept", "*/*"},
  };
  EXPECT_EQ(forwarded_request_fields(in), want);
  EXPECT_EQ(forwarded_request_fields({{"accept", "text/html"}}), (std::vector<Field>{{"accept", "text/html"}}));
}

TEST(H3Request, FieldsTooLargeForTheLocalRequest) {
  const std::string most(kMaxLocalFieldSize, 'v');
  EXPECT_TRUE(fits_local_request({{"x-a", most}, {most, "v"}}));
  EXPECT_FALSE(fits_local_request({{"x-a", "1"}, {"x-b", most + "v"}}));
  EXPECT_FALSE(fits_local_request({{most + "n", "1"}}));
  // Cookie fields each small enough can join into one that is not.
  const std::vector<Field> cookies(40, {"cookie", std::string(1700, 'c')});
  EXPECT_FALSE(fits_local_request(forwarded_request_fields(cookies)));
}

TEST(H3Response, FieldsForTheVisitor) {
  const std::vector<Field> in = {
      {"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"},         {"X-Tunnel-Mode", "local"},
      {"Connection", "keep-alive, X-Private"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "10"},
      {"Set-Cookie", "b=2"},           {"X-Private", "secret"},       {"Keep-Alive", "timeout=5"},
      {"X-Bad", "line\x7f"},           {"Upgrade", "h2c"},
  };
  const std::vector<Field> want = {
      {"content-type", "text/plain"}, {"set-cookie", "a=1"},        {"set-cookie", "b=2"},
      {"x-tunnel-mode", "local"},     {"x-tunnel-mode", "p2p-quic"},
  };
  EXPECT_EQ(forwarded_response_fields(in), want);
  // Without a transfer-encoding the length stays; the marker is always last.
  const auto plain = forwarded_response_fields({{"Content-Length", "0"}, {"Date", "x"}});
  EXPECT_EQ(plain, (std::vector<Field>{{"content-length", "0"}, {"date", "x"}, {"x-tunnel-mode", "p2p-quic"}}));
}

TEST(H3Request, VisibleAscii) {
  EXPECT_TRUE(visible_ascii(""));
  EXPECT_TRUE(visible_ascii("a\t~ "));
  EXPECT_FALSE(visible_ascii("\x7f"));
  EXPECT_FALSE(visible_ascii("\x80"));
  EXPECT_FALSE(visible_ascii("a\r\nb"));
}

}  // namespace
}  // namespace vx::direct
