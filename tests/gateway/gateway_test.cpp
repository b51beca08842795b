// Connecting, authenticating and asking for a tunnel against a scripted
// gateway on loopback, and the pure judges of the gateway's replies.
#include "orvelline-client/src/gateway/gateway.hpp"
#include "orvelline-client/src/net/dial.hpp"
#include "common/error.hpp"
#include "tests/support/fake_gateway.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vx {
namespace {

using namespace vx::test;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Adds no members of its own; it only gives the scenario tests below IoFixture's setup and its run
// helper.
class GatewayTest : public IoFixture {};

// ---- connect and authenticate --------------------------------------------------

struct AuthCase {
  // Streamed after each failed expectation so the failing row can be found.
  const char* name;
  // Sent in order, back to back, once the gateway has read the request; each entry must already be
  // a whole control frame.
  std::vector<std::string> replies;  // raw bytes the gateway writes after the AuthRequest
  bool close_at_once = false;        // close the connection right after accepting it
  // Left empty when the connect is expected to succeed.
  std::optional<std::string> want_error;
  std::optional<std::string> want_ip;
};

// On failure, error holds the Error's text. On success, observed_ip holds what the connection
// reported, which may itself be empty.
struct ConnectResult {
  std::optional<std::string> error;
  std::optional<std::string> observed_ip;
};

// Turns connect_to_gateway's thrown Error into a value so cases can compare texts with EXPECT_EQ;
// exceptions of other types still propagate.
asio::awaitable<ConnectResult> try_connect(std::string server, std::string key) {
  ConnectResult r;
  try {
    GatewayConnection c = co_await connect_to_gateway(std::move(server), ApiKey(std::move(key)));
    r.observed_ip = c.observed_ip;
  } catch (const Error& e) {
    r.error = e.message();
  }
  co_return r;
}

// Runs a scripted gateway and the client together on one executor with awaitable operator &&,
// which waits for both and yields both results. If either throws, the other is cancelled. The
// gateway gives back the request text it read so the case can check what the client sent.
asio::awaitable<void> auth_case(const AuthCase& c) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor gw = listen_loopback(ex);
  // Keeps the gateway side, and with it its socket, alive until the client has finished. Without
  // it the socket would close as soon as the replies were written, and the client could report a
  // closed connection instead of judging the replies.
  Event client_done(ex);
  auto gateway = [&]() -> asio::awaitable<std::optional<std::string>> {
    tcp::socket s = co_await gw.async_accept(asio::use_awaitable);
    if (c.close_at_once) {
      s.close();
      co_return std::nullopt;
    }
    // The AuthRequest is read before any reply is written, so the replies always answer a request
    // already sent.
    auto request = co_await read_control(s);
    for (const auto& r : c.replies) co_await send_raw(s, r);
    co_await client_done.wait();
    co_return request;
  };
  auto client = [&]() -> asio::awaitable<ConnectResult> {
    // The empty key is deliberate: the request check below shows it is sent unchanged.
    ConnectResult r = co_await try_connect(addr_of(gw), "");
    // Set whatever the outcome, since try_connect never throws an Error out.
    client_done.set();
    co_return r;
  };
  // The tuple holds the gateway's request first and the client's result second, matching the
  // operand order.
  auto [request, result] = co_await (gateway() && client());
  EXPECT_EQ(result.error, c.want_error) << c.name;
  EXPECT_EQ(result.observed_ip, c.want_ip) << c.name;
  // When the gateway closes at once it reads nothing, so the request is nullopt and there is
  // nothing to compare.
  if (!c.close_at_once) {
    // The key goes out unchanged, also when it is empty.
    EXPECT_EQ(request, R"({"type":"auth_request","api_key":"","client_version":"0.1.14","compression":["gzip"]})")
        << c.name;
  }
}

TEST_F(GatewayTest, AuthenticationOutcomes) {
  const std::string heartbeat = control_frame(R"({"type":"heartbeat","timestamp":5})");
  const std::string ok = control_frame(kAuthOk);
  // Columns are name, replies, close_at_once, want_error and want_ip. The first parsed message
  // decides the outcome: a heartbeat ahead of the ok fails. Frames that fail to parse, like bad
  // JSON or an unknown type, are passed over until the ok arrives. With success true, an error
  // text is ignored.
  const AuthCase cases[] = {
      {"success", {ok}, false, std::nullopt, "198.51.100.7"},
      {"closed at once", {}, true, "server closed connection during auth", std::nullopt},
      {"closed before reply", {}, false, "server closed connection during auth", std::nullopt},
      {"heartbeat first", {heartbeat, ok}, false, "unexpected auth response", std::nullopt},
      {"malformed reply skipped", {control_frame("{not json"), control_frame(R"({"type":"nope"})"), ok}, false,
       std::nullopt, "198.51.100.7"},
      {"rejected without text",
       {control_frame(R"({"type":"auth_response","success":false,"user_id":null,"tier":null,"error":null})")},
       false, "auth failed: unknown error", std::nullopt},
      {"rejected with text",
       {control_frame(R"({"type":"auth_response","success":false,"user_id":null,"tier":null,"error":"Invalid API key"})")},
       false, "auth failed: Invalid API key", std::nullopt},
      {"success without optional fields",
       {control_frame(R"({"type":"auth_response","success":true,"user_id":null,"tier":null,"error":null})")}, false,
       std::nullopt, std::nullopt},
      {"success with an error text",
       {control_frame(R"({"type":"auth_response","success":true,"error":"ignored","observed_ip":"::1"})")}, false,
       std::nullopt, "::1"},
  };
  for (const auto& c : cases) {
    // auth_case would hang on this row: with no replies and no close, its gateway waits for
    // client_done while the client waits for a reply.
    if (std::string_view(c.name) == "closed before reply") {
      // The gateway reads the request and then closes: run it separately.
      auto scenario = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor gw = listen_loopback(ex);
        auto gateway = [&]() -> asio::awaitable<void> {
          tcp::socket s = co_await gw.async_accept(asio::use_awaitable);
          co_await read_control(s);
          s.close();
        };
        // The key "k" is arbitrary; only the error text is checked here.
        ConnectResult result = co_await (gateway() && try_connect(addr_of(gw), "k"));
        EXPECT_EQ(result.error, c.want_error);
      };
      run(scenario());
      continue;
    }
    // Each case gets its own run, so one case's acceptor and sockets are gone before the next
    // starts.
    run(auth_case(c));
  }
}

TEST_F(GatewayTest, ConnectFailures) {
  auto scenario = [&](std::string server, std::string want) -> asio::awaitable<void> {
    ConnectResult r = co_await try_connect(server, "vrex_k");
    EXPECT_EQ(r.error, want) << server;
  };
  // The address has no port.
  run(scenario("127.0.0.1", "invalid socket address"));  // no port: nothing is attempted
  run(scenario("localhost:70000", "invalid port value"));
  ReservedPort refused;
  // The expected text is built by io_error_text from the same error code, so the check does not
  // depend on how the platform words it.
  run(scenario(refused.addr(), io_error_text(asio::error::connection_refused)));  // "Connection refused (os error 111)"
}

// The message is the "auth failed: " prefix followed by the given text.
TEST_F(GatewayTest, AuthFailedErrorText) { EXPECT_STREQ(auth_failed_error("x y").what(), "auth failed: x y"); }

// The reply judges take the message alone: no session, no sockets.
TEST(ReplyJudges, AuthResponse) {
  using orvelline::AuthResponse;
  struct Case {
    // A whole ControlMessage, so messages that are not auth responses can be fed in too.
    orvelline::ControlMessage reply;
    std::optional<std::string> want_error;
    std::optional<std::string> want_ip;
  };
  // The second row shows that success with an error text is accepted, and that observed_ip stays
  // empty when the reply has none. The last row is an announcement, which no judge treats as an
  // auth reply.
  const Case cases[] = {
      {AuthResponse{true, "u", "pro", std::nullopt, std::nullopt, "198.51.100.7"}, std::nullopt, "198.51.100.7"},
      {AuthResponse{true, std::nullopt, std::nullopt, "ignored", std::nullopt, std::nullopt}, std::nullopt,
       std::nullopt},
      {AuthResponse{false, std::nullopt, std::nullopt, "Invalid API key", std::nullopt, std::nullopt},
       "auth failed: Invalid API key", std::nullopt},
      {AuthResponse{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "auth failed: unknown error", std::nullopt},
      {orvelline::IncomingConnection{"t-1", 3, "203.0.113.9:1"}, "unexpected auth response", std::nullopt},
  };
  for (const auto& c : cases) {
    auto judged = judge_auth_response(c.reply);
    if (c.want_error) {
      // ASSERT ends the test on the wrong alternative, so the std::get below never meets another
      // type.
      ASSERT_TRUE(std::holds_alternative<Error>(judged)) << *c.want_error;
      EXPECT_EQ(std::get<Error>(judged).message(), *c.want_error);
    } else {
      // The streamed message is evaluated only when the assertion fails, so std::get<Error> runs
      // only then.
      ASSERT_TRUE(std::holds_alternative<AuthAccepted>(judged)) << std::get<Error>(judged).message();
      EXPECT_EQ(std::get<AuthAccepted>(judged).observed_ip, c.want_ip);
    }
  }
}

TEST(ReplyJudges, TunnelResponse) {
  using orvelline::TunnelResponse;
  struct Case {
    orvelline::ControlMessage reply;
    std::optional<std::string> want_error;
  };
  // Success needs both tunnel_id and url; a missing one makes the reply unexpected. With success
  // false, the error text is used, or "unknown error" when there is none, even if ids are present.
  const Case cases[] = {
      {TunnelResponse{true, "t-1", "http://a.example", "a", std::nullopt}, std::nullopt},
      {TunnelResponse{true, "t-1", std::nullopt, "a", std::nullopt}, "unexpected tunnel response"},
      {TunnelResponse{true, std::nullopt, "http://a.example", "a", std::nullopt}, "unexpected tunnel response"},
      {TunnelResponse{false, std::nullopt, std::nullopt, std::nullopt, "Subdomain taken"},
       "tunnel failed: Subdomain taken"},
      {TunnelResponse{false, "t-1", "http://a.example", "a", std::nullopt}, "tunnel failed: unknown error"},
      // The manager's loop may see an announcement before the reply; it is no reply.
      {orvelline::IncomingConnection{"t-1", 3, "203.0.113.9:1"}, "unexpected tunnel response"},
  };
  for (const auto& c : cases) {
    auto judged = judge_tunnel_response(c.reply);
    if (c.want_error) {
      ASSERT_TRUE(std::holds_alternative<Error>(judged)) << *c.want_error;
      EXPECT_EQ(std::get<Error>(judged).message(), *c.want_error);
    } else {
      ASSERT_TRUE(std::holds_alternative<TunnelAssignment>(judged)) << std::get<Error>(judged).message();
      const auto& t = std::get<TunnelAssignment>(judged);
      EXPECT_EQ(t.tunnel_id, "t-1");
      EXPECT_EQ(t.url, "http://a.example");
      EXPECT_EQ(t.subdomain, "a");
    }
  }
  // The request names the protocol it is given.
  EXPECT_EQ(orvelline::ControlMessage(tunnel_request("tcp", "db", 5432)).to_json(),
            R"({"type":"tunnel_request","subdomain":"db","protocol":"tcp","local_port":5432})");
}

// ---- tunnel request ---------------------------------------------------------------

struct TunnelCase {
  const char* name;
  // What the client asks for; nullopt is sent as a JSON null.
  std::optional<std::string> subdomain;
  std::optional<std::string> reply;  // nothing: the gateway closes instead
  std::optional<std::string> want_error;
  // The exact JSON the gateway must receive as the tunnel request.
  std::string want_request;
};

// Same shape as auth_case, but the gateway first accepts the auth with kAuthOk and then scripts
// the reply to the tunnel request.
asio::awaitable<void> tunnel_case(const TunnelCase& c) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor gw = listen_loopback(ex);
  Event client_done(ex);
  auto gateway = [&]() -> asio::awaitable<std::optional<std::string>> {
    tcp::socket s = co_await gw.async_accept(asio::use_awaitable);
    // The AuthRequest is read and discarded; auth is not under test here.
    co_await read_control(s);
    co_await send_raw(s, control_frame(kAuthOk));
    auto request = co_await read_control(s);
    // The gateway closes after reading the request, so the client fails while waiting for the
    // tunnel reply.
    if (!c.reply) {
      s.close();
      co_return request;
    }
    co_await send_raw(s, control_frame(*c.reply));
    co_await client_done.wait();
    co_return request;
  };
  struct Out {
    std::optional<std::string> error;
    std::optional<TunnelAssignment> tunnel;
  };
  auto client = [&]() -> asio::awaitable<Out> {
    Out out;
    try {
      GatewayConnection conn = co_await connect_to_gateway(addr_of(gw), ApiKey("vrex_k"));
      // The protocol "http" and port 5432 here are what every want_request expects.
      out.tunnel = co_await request_tunnel(conn.session, "http", c.subdomain, 5432);
    } catch (const Error& e) {
      out.error = e.message();
    }
    // Set after both steps, also on error, so the gateway gives up its socket in every case.
    client_done.set();
    co_return out;
  };
  auto [request, out] = co_await (gateway() && client());
  EXPECT_EQ(request, c.want_request) << c.name;
  EXPECT_EQ(out.error, c.want_error) << c.name;
  // The same assignment is expected for every success row, including "replaced subdomain", where
  // my-app was asked for.
  if (!c.want_error && out.tunnel) {
    EXPECT_EQ(out.tunnel->tunnel_id, "t-1");
    EXPECT_EQ(out.tunnel->url, "http://quiet-fox.velmorix.example");
    EXPECT_EQ(out.tunnel->subdomain, "quiet-fox");
  }
}

TEST_F(GatewayTest, TunnelRequestOutcomes) {
  // The absent subdomain is written as null, not omitted.
  const std::string no_sub = R"({"type":"tunnel_request","subdomain":null,"protocol":"http","local_port":5432})";
  const std::string with_sub = R"({"type":"tunnel_request","subdomain":"my-app","protocol":"http","local_port":5432})";
  const TunnelCase cases[] = {
      {"assigned", std::nullopt, std::string(kTunnelOk), std::nullopt, no_sub},
      // The gateway may assign another subdomain than the one asked for.
      {"replaced subdomain", "my-app", std::string(kTunnelOk), std::nullopt, with_sub},
      {"closed", std::nullopt, std::nullopt, "server closed connection during tunnel setup", no_sub},
      {"other message", std::nullopt, R"({"type":"heartbeat","timestamp":1})", "unexpected tunnel response", no_sub},
      {"refused without text", std::nullopt,
       R"({"type":"tunnel_response","success":false,"tunnel_id":null,"url":null,"subdomain":null,"error":null})",
       "tunnel failed: unknown error", no_sub},
      {"refused with text", "taken", R"({"type":"tunnel_response","success":false,"error":"Subdomain taken"})",
       "tunnel failed: Subdomain taken",
       R"({"type":"tunnel_request","subdomain":"taken","protocol":"http","local_port":5432})"},
      {"success without url", std::nullopt,
       R"({"type":"tunnel_response","success":true,"tunnel_id":"t","url":null,"subdomain":"s","error":null})",
       "unexpected tunnel response", no_sub},
  };
  for (const auto& c : cases) run(tunnel_case(c));
}

// Whether the client's request or its wait for the reply meets the closed
// connection first is timing; the user sees one text either way.
TEST_F(GatewayTest, GatewayClosingDuringTheHandshakeGivesOneText) {
  const AuthCase closed_at_once{"closed at once", {}, true, "server closed connection during auth", std::nullopt};
  const TunnelCase closed{"closed", std::nullopt, std::nullopt, "server closed connection during tunnel setup",
                          R"({"type":"tunnel_request","subdomain":null,"protocol":"http","local_port":5432})"};
  // 25 rounds give both orders of the race a chance to occur: the client's write meeting the close
  // first, or its read.
  for (int i = 0; i < 25; ++i) {
    run(auth_case(closed_at_once));
    run(tunnel_case(closed));
  }
}

}  // namespace
}  // namespace vx
