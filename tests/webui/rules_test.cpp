// The local API's rules before any endpoint runs, without sockets: Host and
// Origin, the route table with its refusals, the path parameter, the JSON
// content type and the add-tunnel body.
#include "orvelline-client/src/webui/api_json.hpp"
#include "orvelline-client/src/webui/configs.hpp"
#include "orvelline-client/src/webui/http_rules.hpp"
#include "tests/webui/sample_tunnel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <variant>

namespace vx::webui {
// Lets gtest print a Reply in failure messages as its status, content type and body.
void PrintTo(const Reply& r, std::ostream* os) { *os << r.status << " " << r.content_type << " " << r.body; }
}  // namespace vx::webui

namespace {

using namespace vx::webui;

TEST(HostRule, OnlyTheLoopbackNamesPassWithAnyPortAndCase) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},         {"127.0.0.1:14444", true},     {"LOCALHOST:80", true},
      {"localhost", true},         {"LocalHost:1", true},         {"evil.example:14444", false},
      {"evil.example", false},     {"127.0.0.1.evil.example", false}, {"localhost.evil", false},
      {"localhost.", false},       {"localhost:", false},         {"localhost:8o", false},
      {"", false},                 {"[::1]:14444", false},        {"127.0.0.2", false},
      {"xlocalhost", false},       {"127.0.0.1:1:2", false},      {" localhost", false},
  };
  // The host text is printed with any failure, so the failing case is known.
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host), c.allowed) << c.host;
}

TEST(ForeignRequests, HostOriginAndFetchSiteDecideBeforeRouting) {
  struct Case {
    const char* method;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> fetch_site;
    bool refused;
  } cases[] = {
      {"GET", "127.0.0.1:14444", {}, {}, false},
      {"GET", "evil.example:14444", {}, {}, true},
      {"GET", std::nullopt, {}, {}, true},
      {"POST", "evil.example", {}, {}, true},
      // Reads pass whatever page asks; only changes are guarded.
      {"GET", "127.0.0.1:14444", "http://evil.example", "cross-site", false},
      {"POST", "127.0.0.1:14444", {}, {}, false},
      {"POST", "127.0.0.1:14444", "http://127.0.0.1:14444", {}, false},
      {"POST", "localhost:14444", "http://localhost:14444", "same-origin", false},
      {"POST", "LOCALHOST:14444", "http://localhost:14444", {}, false},
      {"DELETE", "127.0.0.1", "http://127.0.0.1", "none", false},
      {"POST", "127.0.0.1:14444", "http://evil.example", {}, true},
      {"POST", "127.0.0.1:14444", "null", {}, true},
      {"POST", "127.0.0.1:14444", "https://127.0.0.1:14444", {}, true},
      {"PUT", "127.0.0.1:14444", "http://127.0.0.1:8080", {}, true},
      {"POST", "localhost:14444", "http://127.0.0.1:14444", {}, true},
      {"DELETE", "127.0.0.1:14444", {}, "cross-site", true},
      {"POST", "127.0.0.1:14444", {}, "same-site", true},
      {"POST", "127.0.0.1:14444", {}, "Same-Site", true},
      {"POST", "127.0.0.1:14444", "http://127.0.0.1:14444", "same-site", true},
  };
  for (const auto& c : cases) {
    RequestHead h;
    h.method = c.method;
    // The target is the same for every case, so only the method and headers decide.
    h.target = "/api/connect";
    h.host = c.host;
    h.origin = c.origin;
    h.sec_fetch_site = c.fetch_site;
    // An empty optional lets the request go on to routing; a value is the refusal to send.
    auto r = refuse_foreign(h);
    EXPECT_EQ(r.has_value(), c.refused) << c.method << " " << c.host.value_or("(none)") << " "
                                        << c.origin.value_or("(none)") << " " << c.fetch_site.value_or("(none)");
    if (r) {
      // Every refusal here is a 403 with the plain-text content type.
      EXPECT_EQ(r->status, 403u);
      EXPECT_EQ(r->content_type, kTextType);
    }
  }
  // A request with Host given twice is refused even when its value and method would pass.
  RequestHead twice;
  twice.method = "GET";
  twice.host = "127.0.0.1";
  twice.host_repeated = true;
  EXPECT_TRUE(refuse_foreign(twice));
}

// What browsers send with each kind of request to the login callback, and
// whether it may go on to the key and the login window.
TEST(CallbackClients, ANavigationOrTheOwnPageOnly) {
  using F = std::optional<std::string>;
  // Stands for an absent header in the table below.
  const F none;
  // A case names a kind of request, the Sec-Fetch-Site, -Mode and -Dest values and Origin a
  // browser sends with it, and whether the callback rule lets it through.
  struct Case {
    const char* what;
    F site, mode, dest, origin;
    bool allowed;
  } cases[] = {
      {"the site's redirect (top-level navigation)", "cross-site", "navigate", "document", none, true},
      {"typed into the address bar", "none", "navigate", "document", none, true},
      {"a navigation from another port", "same-site", "navigate", "document", none, true},
      {"the key field (same-origin fetch)", "same-origin", "cors", "empty", "http://127.0.0.1:14444", true},
      {"the key field without Origin", "same-origin", "cors", "empty", none, true},
      {"the own page's script request", "same-origin", "no-cors", "script", none, true},
      {"curl, a script: no marks", none, none, none, none, true},
      {"a browser without Sec-Fetch, own page", none, none, none, "http://127.0.0.1:14444", true},
      {"upper-case values", "Cross-Site", "Navigate", "Document", none, true},
      {"<img> on another site", "cross-site", "no-cors", "image", none, false},
      {"no-cors fetch from another site", "cross-site", "no-cors", "empty", none, false},
      {"cors fetch from another origin", "cross-site", "cors", "empty", "http://evil.example", false},
      {"<iframe> on another site", "cross-site", "navigate", "iframe", none, false},
      {"<script> on another site", "cross-site", "no-cors", "script", none, false},
      {"another port of 127.0.0.1, fetch", "same-site", "cors", "empty", "http://127.0.0.1:8080", false},
      {"another port of 127.0.0.1, <img>", "same-site", "no-cors", "image", none, false},
      {"same-origin claim, another Origin", "same-origin", "cors", "empty", "http://evil.example", false},
      {"a browser without Sec-Fetch, another page", none, none, none, "http://evil.example", false},
      {"Origin null (sandboxed frame)", none, none, none, "null", false},
      {"only Sec-Fetch-Dest image", none, none, "image", none, false},
      {"navigate without a document", "cross-site", "navigate", none, none, false},
      {"a document without navigate", "cross-site", none, "document", none, false},
      {"mode and dest, own Origin, no site", none, "cors", "empty", "http://127.0.0.1:14444", true},
      {"mode and dest, no site, no Origin", none, "no-cors", "image", none, false},
  };
  // From the table: a top-level navigation (navigate with document) passes from any site, and
  // same-origin passes unless Origin names another page. With no Sec-Fetch-Site, a request passes
  // only when it carries no Sec-Fetch marks and no Origin, or when its Origin names this server.
  // Values are compared without case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RequestHead h;
    h.method = "GET";
    h.target = "/api/auth/callback?key=vrex_x";
    h.host = "127.0.0.1:14444";
    h.sec_fetch_site = c.site;
    h.sec_fetch_mode = c.mode;
    h.sec_fetch_dest = c.dest;
    h.origin = c.origin;
    // Each case first passes the general rule, so any refusal comes from the callback rule alone.
    ASSERT_FALSE(refuse_foreign(h)) << "a read passes the general rule";
    const auto r = refuse_callback_client(h);
    EXPECT_EQ(!r.has_value(), c.allowed);
    if (r) {
      // The refusal is compared whole: status, type and text.
      EXPECT_EQ(*r, text_reply(403, "Forbidden: cross-site request"));
    }
  }
}

TEST(AbsoluteFormTargets, RouteByTheirPathAndAnswerToTheHostRuleTwice) {
  // The raw request target, the target routing should see, and the authority taken from it (absent
  // when the form is left as it is).
  struct Form {
    const char* raw;
    const char* target;
    std::optional<std::string> authority;
  } forms[] = {
      {"http://127.0.0.1:14444/api/status", "/api/status", "127.0.0.1:14444"},
      {"HTTP://localhost:14444/api/tunnels/a%2Fb?x=1", "/api/tunnels/a%2Fb?x=1", "localhost:14444"},
      {"http://127.0.0.1:14444", "/", "127.0.0.1:14444"},
      {"http://127.0.0.1:14444/", "/", "127.0.0.1:14444"},
      {"http://127.0.0.1:14444?code=1", "/?code=1", "127.0.0.1:14444"},
      {"http://evil.example/", "/", "evil.example"},
      {"http://user@127.0.0.1/", "/", "user@127.0.0.1"},
      {"http:///api/status", "/api/status", ""},
      // Origin form and the other forms stay as they are.
      {"/api/status?x", "/api/status?x", std::nullopt},
      {"*", "*", std::nullopt},
      {"127.0.0.1:14444", "127.0.0.1:14444", std::nullopt},
      {"https://127.0.0.1:14444/api/status", "https://127.0.0.1:14444/api/status", std::nullopt},
  };
  // origin_form splits an absolute http target, with the scheme in any case, into its path and its
  // authority. No path becomes "/", a bare query becomes "/" followed by it, and userinfo stays
  // part of the authority. The origin form, "*", an authority form and https targets come back
  // unchanged with no authority.
  for (const auto& f : forms) {
    EXPECT_EQ(origin_form(f.raw), (OriginForm{f.target, f.authority})) << f.raw;
  }
  // Routing uses only the converted target, so absolute forms reach the same endpoints as origin
  // forms.
  EXPECT_EQ(std::get<Route>(route("GET", origin_form("http://127.0.0.1:14444/api/status").target)).endpoint,
            Endpoint::Status);
  EXPECT_EQ(std::get<Route>(route("GET", origin_form("http://127.0.0.1:14444").target)).endpoint, Endpoint::Index);

  // Both the Host field and the target's authority must name this server.
  struct Case {
    const char* target;
    const char* host;
    bool refused;
  } cases[] = {
      {"http://127.0.0.1:14444/api/status", "127.0.0.1:14444", false},
      {"http://localhost:14444/api/status", "127.0.0.1:14444", false},
      {"http://evil.example/api/status", "127.0.0.1:14444", true},
      {"http://127.0.0.1:14444/api/status", "evil.example", true},
      {"http://user@127.0.0.1:14444/api/status", "127.0.0.1:14444", true},
      {"http:///api/status", "127.0.0.1:14444", true},
  };
  for (const auto& c : cases) {
    RequestHead h;
    h.method = "GET";
    OriginForm form = origin_form(c.target);
    h.target = form.target;
    h.target_authority = form.authority;
    h.host = c.host;
    EXPECT_EQ(refuse_foreign(h).has_value(), c.refused) << c.target << " Host: " << c.host;
  }
}

// Paths match exactly and the query is ignored. A known path with another method gives an empty
// 405. A path that matches no route, including an empty or extra id segment, falls back for GET
// and gives 405 for any other method. Escapes are not decoded before matching, method names are
// case-sensitive and HEAD is not accepted.
TEST(RouteTable, PathsMatchExactlyAndMethodsAreChecked) {
  struct Case {
    const char* method;
    const char* target;
    // Route holds the endpoint, the decoded id and a flag that this table sets only for AddTunnel,
    // SaveConfig, StartConfigs and UpdateConfig.
    std::variant<Route, Reply> expected;
  } cases[] = {
      {"GET", "/", Route{Endpoint::Index, "", false}},
      {"GET", "/api/status", Route{Endpoint::Status, "", false}},
      {"GET", "/api/status?x=1", Route{Endpoint::Status, "", false}},
      {"GET", "/api/status/", Route{Endpoint::Fallback, "", false}},
      {"POST", "/api/status", empty_reply(405)},
      {"POST", "/api/connect", Route{Endpoint::Connect, "", false}},
      {"GET", "/api/connect", empty_reply(405)},
      {"POST", "/api/tunnels", Route{Endpoint::AddTunnel, "", true}},
      {"DELETE", "/api/tunnels/t1", Route{Endpoint::RemoveTunnel, "t1", false}},
      {"DELETE", "/api/tunnels/a%2Fb%20c%25", Route{Endpoint::RemoveTunnel, "a/b c%", false}},
      {"DELETE", "/api/tunnels/%2541", Route{Endpoint::RemoveTunnel, "%41", false}},
      {"DELETE", "/api/tunnels/%FF", text_reply(400, "Invalid URL: Invalid UTF-8 in `id`")},
      {"DELETE", "/api/tunnels/%C3%A9", Route{Endpoint::RemoveTunnel, "\xc3\xa9", false}},
      {"GET", "/api/tunnels/%FF", empty_reply(405)},
      {"DELETE", "/api/tunnels/", empty_reply(405)},
      {"GET", "/api/tunnels/", Route{Endpoint::Fallback, "", false}},
      {"DELETE", "/api/tunnels/a/b", empty_reply(405)},
      {"POST", "/api/tunnels/t1/p2p", Route{Endpoint::EnableP2p, "t1", false}},
      {"DELETE", "/api/tunnels/t1/p2p", empty_reply(405)},
      {"POST", "/api/tunnels/%FF/p2p", text_reply(400, "Invalid URL: Invalid UTF-8 in `id`")},
      {"POST", "/api/tunnels//p2p", empty_reply(405)},
      {"POST", "/api/disconnect", Route{Endpoint::Disconnect, "", false}},
      {"POST", "/api/logout", Route{Endpoint::Logout, "", false}},
      {"GET", "/api/version", Route{Endpoint::Version, "", false}},
      {"POST", "/api/auth/start", Route{Endpoint::AuthStart, "", false}},
      {"GET", "/api/auth/start", empty_reply(405)},
      {"GET", "/api/auth/callback?key=vrex_x", Route{Endpoint::AuthCallback, "", false}},
      {"POST", "/api/auth/callback", empty_reply(405)},
      {"GET", "/index.html", Route{Endpoint::Fallback, "", false}},
      {"GET", "/api/nothing", Route{Endpoint::Fallback, "", false}},
      {"POST", "/api/nothing", empty_reply(405)},
      {"GET", "/api/%73tatus", Route{Endpoint::Fallback, "", false}},
      {"GET", "/api/configs", Route{Endpoint::ListConfigs, "", false}},
      {"POST", "/api/configs", Route{Endpoint::SaveConfig, "", true}},
      {"DELETE", "/api/configs", empty_reply(405)},
      {"POST", "/api/configs/start", Route{Endpoint::StartConfigs, "", true}},
      {"PUT", "/api/configs/start", empty_reply(405)},
      {"DELETE", "/api/configs/start", empty_reply(405)},
      {"PUT", "/api/configs/a%2Fb", Route{Endpoint::UpdateConfig, "a/b", true}},
      {"DELETE", "/api/configs/c1", Route{Endpoint::DeleteConfig, "c1", false}},
      {"POST", "/api/configs/c1", empty_reply(405)},
      {"PUT", "/api/configs/%FF", text_reply(400, "Invalid URL: Invalid UTF-8 in `id`")},
      {"PUT", "/api/configs/", empty_reply(405)},
      {"GET", "/api/configs/", Route{Endpoint::Fallback, "", false}},
      {"DELETE", "/api/configs/a/b", empty_reply(405)},
      {"HEAD", "/api/status", empty_reply(405)},
      {"get", "/api/status", empty_reply(405)},
  };
  // The id segment is percent-decoded once, so "%2541" yields "%41". A decoded id that is not
  // valid UTF-8 gives a 400 only when the method fits the route; GET on that path still gets 405.
  for (const auto& c : cases) {
    // route returns either the Route to run or a ready Reply.
    auto got = route(c.method, c.target);
    EXPECT_EQ(got, c.expected) << c.method << " " << c.target;
  }
}

// Each valid %XX is decoded in a single pass, so a decoded '%' starts no new escape. A '%' without
// two hex digits after it is kept, and '+' stays '+', unlike in the callback query. Trace: "%%41"
// keeps the first '%' and decodes "%41" to 'A', giving "%A".
TEST(PercentDecoding, DecodesOnceAndKeepsStrayPercents) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%2Fb%20c%25", "a/b c%"}, {"%41%42", "AB"}, {"%", "%"}, {"%4", "%4"},
      {"%zz", "%zz"},             {"100%", "100%"}, {"%%41", "%A"}, {"a+b", "a+b"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// The type must be application/json, or an application subtype ending in "+json" with a non-empty
// name before it. It is compared without case and may be followed by ';' and parameters. Any other
// text after the subtype, or another top-level type, fails.
TEST(JsonContentType, ApplicationJsonOrAPlusJsonSuffixWithParameters) {
  struct Case {
    const char* value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"APPLICATION/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+json; q=1", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/x-json", false},
      {"application/json x", false},
      {"application/+json", false},
      {"application", false},
      {"", false},
      {"/json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_content_type(c.value), c.json) << c.value;
}

TEST(AddTunnelBody, ObjectAndArrayFormsWithTheReadersMessages) {
  // The fixed starts of the 422 and 400 messages.
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  const std::string k400 = "Failed to parse the request body as JSON: ";
  struct Case {
    const char* body;
    std::variant<AddTunnelRequest, Reply> expected;
  } cases[] = {
      {R"({"protocol":"http","local_port":3000})", AddTunnelRequest{"http", 3000, "127.0.0.1", std::nullopt}},
      {R"({"protocol":"tcp","local_port":0,"local_host":"::1","subdomain":"","x":[1,{"y":null}]})",
       AddTunnelRequest{"tcp", 0, "::1", std::string()}},
      {R"({"subdomain":null,"local_port":65535,"protocol":"https"})",
       AddTunnelRequest{"https", 65535, "127.0.0.1", std::nullopt}},
      {R"(["http",8080,"127.0.0.2","demo"])", AddTunnelRequest{"http", 8080, "127.0.0.2", std::string("demo")}},
      {R"(["http",8080,"127.0.0.2",null])", AddTunnelRequest{"http", 8080, "127.0.0.2", std::nullopt}},
      {R"({"protocol":"http"})", text_reply(422, k422 + "missing field `local_port` at line 1 column 19")},
      {R"({"local_port":1})", text_reply(422, k422 + "missing field `protocol` at line 1 column 16")},
      {R"({"protocol":"http","local_port":1,"protocol":"tcp"})",
       text_reply(422, k422 + "duplicate field `protocol` at line 1 column 44")},
      {R"({"protocol":"http","local_port":"80"})",
       text_reply(422, k422 + "local_port: invalid type: string \"80\", expected u16 at line 1 column 36")},
      {R"({"protocol":"http","local_port":65536})",
       text_reply(422, k422 + "local_port: invalid value: integer `65536`, expected u16 at line 1 column 37")},
      {R"({"protocol":"http","local_port":-1})",
       text_reply(422, k422 + "local_port: invalid value: integer `-1`, expected u16 at line 1 column 34")},
      {R"({"protocol":"http","local_port":80,"local_host":null})",
       text_reply(422, k422 + "local_host: invalid type: null, expected a string at line 1 column 52")},
      {R"({"protocol":5,"local_port":80})",
       text_reply(422, k422 + "protocol: invalid type: integer `5`, expected a string at line 1 column 13")},
      {R"(["http",8080,"127.0.0.1"])",
       text_reply(422, k422 + "invalid length 3, expected struct AddTunnelRequest with 4 elements at line 1 column 25")},
      {R"(["http",8080,"127.0.0.1",null,1])",
       text_reply(422, k422 + "invalid length 5, expected struct AddTunnelRequest with 4 elements at line 1 column 32")},
      {R"(["http","8080","127.0.0.1",null])",
       text_reply(422, k422 + "[1]: invalid type: string \"8080\", expected u16 at line 1 column 14")},
      {R"("http")", text_reply(422, k422 + "invalid type: string \"http\", expected struct AddTunnelRequest at line 1 column 6")},
      {R"(null)", text_reply(422, k422 + "invalid type: null, expected struct AddTunnelRequest at line 1 column 4")},
      {R"({"protocol":"http",)", text_reply(400, k400 + "EOF while parsing a value at line 1 column 19")},
      {R"({"protocol":"http","local_port":1} x)", text_reply(400, k400 + "trailing characters at line 1 column 36")},
      {"", text_reply(400, k400 + "EOF while parsing a value at line 1 column 0")},
      {"{\"protocol\":\"\xff\",\"local_port\":1}", text_reply(400, k400 + "invalid unicode code point at line 1 column 14")},
  };
  // For refusals only status, body and content type are compared.
  for (const auto& c : cases) {
    // read_add_tunnel returns either the request or a ready refusal.
    auto got = read_add_tunnel(c.body);
    if (auto* want = std::get_if<Reply>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<Reply>(got)) << c.body;
      EXPECT_EQ(std::get<Reply>(got).status, want->status) << c.body;
      EXPECT_EQ(std::get<Reply>(got).body, want->body) << c.body;
      EXPECT_EQ(std::get<Reply>(got).content_type, kTextType) << c.body;
    } else {
      ASSERT_TRUE(std::holds_alternative<AddTunnelRequest>(got)) << c.body << " -> " << std::get<Reply>(got).body;
      EXPECT_EQ(std::get<AddTunnelRequest>(got), std::get<AddTunnelRequest>(c.expected)) << c.body;
    }
  }
}

// status_json writes members in the record's field order, while tunnel_added_json sorts its keys
// alphabetically, both in the outer object and in the nested tunnel. failure_json and message_json
// also sort, so "error" or "message" comes before "success".
TEST(Replies, TypedRecordsKeepTheirOrderAdHocObjectsSortTheirKeys) {
  // sample_tunnel supplies the other field values shown in the expected JSON.
  vx::manager::TunnelInfo t = vx::webui::test::sample_tunnel();
  // A set p2p_port appears as a number in both outputs.
  t.p2p_port = 443;
  EXPECT_EQ(status_json(true, true, {t}, "127.0.0.1:20001"),
            R"({"has_api_key":true,"connected":true,"tunnels":[{"tunnel_id":"a1","subdomain":"sample","url":"u",)"
            R"("protocol":"http","local_port":3000,"local_host":"127.0.0.1","p2p_status":"off","p2p_port":443}],)"
            R"("server_addr":"127.0.0.1:20001","version":"0.1.14"})");
  EXPECT_EQ(tunnel_added_json(t),
            R"({"success":true,"tunnel":{"local_host":"127.0.0.1","local_port":3000,"p2p_port":443,)"
            R"("p2p_status":"off","protocol":"http","subdomain":"sample","tunnel_id":"a1","url":"u"}})");
  // With no newer release, latest and download_url are null and update_available is false.
  EXPECT_EQ(version_json(std::nullopt), R"({"current":"0.1.14","latest":null,"update_available":false,"download_url":null})");
  EXPECT_EQ(version_json(NewerRelease{"9.0.0", "https://d/x"}),
            R"({"current":"0.1.14","latest":"9.0.0","update_available":true,"download_url":"https://d/x"})");
  EXPECT_EQ(failure_json("x\"\n\x01"), R"({"error":"x\"\n\u0001","success":false})");
  EXPECT_EQ(message_json("Already connected"), R"({"message":"Already connected","success":true})");
  // Text from outside that is not UTF-8 cannot break the reply.
  EXPECT_EQ(failure_json("bad \xff byte"), "{\"error\":\"bad \xef\xbf\xbd byte\",\"success\":false}");
}

TEST(ConfigBodies, SaveAndStartRequestsInBothFormsWithTheReadersMessages) {
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  // The suffix shared by every wrong-length message for the five-value array.
  const std::string five = ", expected struct SaveConfigRequest with 5 elements";
  struct Case {
    const char* body;
    std::variant<SaveConfigRequest, Reply> expected;
  } cases[] = {
      {R"({"name":"web","protocol":"http","local_port":3000})", SaveConfigRequest{"web", "http", 3000, "127.0.0.1", {}}},
      // An id in the body is skipped like any other unknown member; "" stays a subdomain.
      {R"({"id":"mine","name":"","protocol":"x","local_port":0,"local_host":"h","subdomain":""})",
       SaveConfigRequest{"", "x", 0, "h", std::string()}},
      {R"(["web","http",3000,"127.0.0.2",null])", SaveConfigRequest{"web", "http", 3000, "127.0.0.2", {}}},
      {R"(["web","http",3000,"127.0.0.2","demo"])", SaveConfigRequest{"web", "http", 3000, "127.0.0.2", "demo"}},
      {R"([])", text_reply(422, k422 + "invalid length 0" + five + " at line 1 column 2")},
      {R"(["web"])", text_reply(422, k422 + "invalid length 1" + five + " at line 1 column 7")},
      {R"(["web","http"])", text_reply(422, k422 + "invalid length 2" + five + " at line 1 column 14")},
      {R"(["web","http",1])", text_reply(422, k422 + "invalid length 4" + five + " at line 1 column 16")},
      {R"(["web","http",1,"h"])", text_reply(422, k422 + "invalid length 4" + five + " at line 1 column 20")},
      {R"(["web","http",1,"h",null,2])", text_reply(422, k422 + "invalid length 6" + five + " at line 1 column 27")},
      {R"({"name":"w","protocol":"http"})", text_reply(422, k422 + "missing field `local_port` at line 1 column 30")},
      {R"({"name":"w","protocol":"http","local_port":1,"local_host":null})",
       text_reply(422, k422 + "local_host: invalid type: null, expected a string at line 1 column 62")},
      {R"({"name":"w","protocol":"http","local_port":65536})",
       text_reply(422, k422 + "local_port: invalid value: integer `65536`, expected u16 at line 1 column 48")},
      {R"({"name":null,"protocol":"http","local_port":1})",
       text_reply(422, k422 + "name: invalid type: null, expected a string at line 1 column 12")},
      {R"(true)", text_reply(422, k422 + "invalid type: boolean `true`, expected struct SaveConfigRequest at line 1 column 4")},
  };
  // Here the whole Reply is compared, headers included.
  for (const auto& c : cases) {
    auto got = read_save_config(c.body);
    if (auto* want = std::get_if<Reply>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<Reply>(got)) << c.body;
      EXPECT_EQ(std::get<Reply>(got), *want) << c.body;
    } else {
      ASSERT_TRUE(std::holds_alternative<SaveConfigRequest>(got)) << c.body << " -> " << std::get<Reply>(got).body;
      EXPECT_EQ(std::get<SaveConfigRequest>(got), std::get<SaveConfigRequest>(c.expected)) << c.body;
    }
  }

  // Each start case: the body, and either the ids read from it or the refusal.
  struct StartCase {
    const char* body;
    std::variant<std::vector<std::string>, Reply> expected;
  } starts[] = {
      {R"({"config_ids":["a","b"]})", std::vector<std::string>{"a", "b"}},
      {R"({"config_ids":[]})", std::vector<std::string>{}},
      {R"([["a"]])", std::vector<std::string>{"a"}},
      {R"([])", text_reply(422, k422 + "invalid length 0, expected struct StartConfigsRequest with 1 element at line 1 column 2")},
      {R"([["a"],1])", text_reply(422, k422 + "invalid length 2, expected struct StartConfigsRequest with 1 element at line 1 column 9")},
      {R"({})", text_reply(422, k422 + "missing field `config_ids` at line 1 column 2")},
      {R"({"config_ids":[1]})",
       text_reply(422, k422 + "config_ids: invalid type: integer `1`, expected a string at line 1 column 17")},
      {R"({"config_ids":"a"})",
       text_reply(422, k422 + "config_ids: invalid type: string \"a\", expected a sequence at line 1 column 17")},
      {R"("a")", text_reply(422, k422 + "invalid type: string \"a\", expected struct StartConfigsRequest at line 1 column 3")},
  };
  // The variant is compared as a whole, so getting the wrong alternative also fails.
  for (const auto& c : starts) {
    auto got = read_start_configs(c.body);
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

// Each id is 36 characters of lower-case hex, with hyphens at positions 8, 13, 18 and 23, a '4' at
// 14 and one of 8, 9, a or b at 19.
TEST(ConfigIds, VersionFourVariantOneAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_config_id();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  // A set drops repeats, so its size of 1000 means every call gave a different id.
  EXPECT_EQ(seen.size(), 1000u);
}

// Selection keeps the list's order, not the request's. It takes each entry once however often its
// id is requested, and takes every entry that shares a requested id. Ids match case-sensitively.
TEST(ConfigSelection, FileOrderOnceEachAndSharedIdsAllTaken) {
  auto cfg = [](std::string id, std::string name) {
    vx::SavedTunnelConfig c;
    c.id = std::move(id);
    c.name = std::move(name);
    return c;
  };
  const std::vector<vx::SavedTunnelConfig> list{cfg("a", "1"), cfg("b", "2"), cfg("a", "3"), cfg("c", "4")};
  auto names = [](const std::vector<vx::SavedTunnelConfig>& l) {
    std::string s;
    for (const auto& c : l) s += c.name;
    return s;
  };
  // The list ids a, b, a, c carry names 1 to 4. Requesting c, a, a picks the entries with id a or
  // c in list order, giving names 1, 3 and 4.
  EXPECT_EQ(names(select_configs_by_ids(list, {"c", "a", "a"})), "134");
  EXPECT_EQ(names(select_configs_by_ids(list, {"x", "A"})), "");
  // The list is const, so removal works on a copy.
  auto copy = list;
  // Removal drops every entry with the id and returns how many it dropped: two here, leaving names
  // 2 and 4, then zero on a second call.
  EXPECT_EQ(remove_config_by_id(copy, "a"), 2u);
  EXPECT_EQ(names(copy), "24");
  EXPECT_EQ(remove_config_by_id(copy, "a"), 0u);
}

}  // namespace
