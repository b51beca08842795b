// Connecting, authenticating, asking for a tunnel and running the control
// loop, against a scripted gateway on loopback; streams are relayed through
// the real session to real local services.
#include "tests/gateway/fake_gateway.hpp"
#include "orvelline-client/src/relay/relay.hpp"
#include "orvelline-client/src/command_mode/tunnel.hpp"
#include "orvelline-client/src/gateway/gateway.hpp"
#include "platform/error.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <random>

namespace vx {
namespace {

using namespace vx::test;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class GatewayTest : public IoFixture {};

// ---- connect and authenticate --------------------------------------------------

struct AuthCase {
  const char* name;
  std::vector<std::string> replies;  // raw bytes the gateway writes after the AuthRequest
  bool close_at_once = false;        // close the connection right after accepting it
  std::optional<std::string> want_error;
  std::optional<std::string> want_ip;
};

struct ConnectResult {
  std::optional<std::string> error;
  std::optional<std::string> observed_ip;
};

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

asio::awaitable<void> auth_case(const AuthCase& c) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor gw = listen_loopback(ex);
  Event client_done(ex);
  auto gateway = [&]() -> asio::awaitable<std::optional<std::string>> {
    tcp::socket s = co_await gw.async_accept(asio::use_awaitable);
    if (c.close_at_once) {
      s.close();
      co_return std::nullopt;
    }
    auto request = co_await read_control(s);
    for (const auto& r : c.replies) co_await send_raw(s, r);
    co_await client_done.wait();
    co_return request;
  };
  auto client = [&]() -> asio::awaitable<ConnectResult> {
    ConnectResult r = co_await try_connect(addr_of(gw), "");
    client_done.set();
    co_return r;
  };
  auto [request, result] = co_await (gateway() && client());
  EXPECT_EQ(result.error, c.want_error) << c.name;
  EXPECT_EQ(result.observed_ip, c.want_ip) << c.name;
  if (!c.close_at_once) {
    // The key goes out unchanged, also when it is empty.
    EXPECT_EQ(request, R"({"type":"auth_request","api_key":"","client_version":"0.1.14","compression":["gzip"]})")
        << c.name;
  }
}

TEST_F(GatewayTest, AuthenticationOutcomes) {
  const std::string heartbeat = control_frame(R"({"type":"heartbeat","timestamp":5})");
  const std::string ok = control_frame(kAuthOk);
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
        ConnectResult result = co_await (gateway() && try_connect(addr_of(gw), "k"));
        EXPECT_EQ(result.error, c.want_error);
      };
      run(scenario());
      continue;
    }
    run(auth_case(c));
  }
}

TEST_F(GatewayTest, ConnectFailures) {
  auto scenario = [&](std::string server, std::string want) -> asio::awaitable<void> {
    ConnectResult r = co_await try_connect(server, "vrex_k");
    EXPECT_EQ(r.error, want) << server;
  };
  run(scenario("127.0.0.1", "invalid socket address"));  // no port: nothing is attempted
  run(scenario("localhost:70000", "invalid port value"));
  ReservedPort refused;
  run(scenario(refused.addr(), "Connection refused (os error 111)"));
}

TEST_F(GatewayTest, AuthFailedErrorText) { EXPECT_STREQ(auth_failed_error("x y").what(), "auth failed: x y"); }

// The reply judges take the message alone: no session, no sockets.
TEST(ReplyJudges, AuthResponse) {
  using orvelline::AuthResponse;
  struct Case {
    orvelline::ControlMessage reply;
    std::optional<std::string> want_error;
    std::optional<std::string> want_ip;
  };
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
      ASSERT_TRUE(std::holds_alternative<Error>(judged)) << *c.want_error;
      EXPECT_EQ(std::get<Error>(judged).message(), *c.want_error);
    } else {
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
  std::optional<std::string> subdomain;
  std::optional<std::string> reply;  // nothing: the gateway closes instead
  std::optional<std::string> want_error;
  std::string want_request;
};

asio::awaitable<void> tunnel_case(const TunnelCase& c) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor gw = listen_loopback(ex);
  Event client_done(ex);
  auto gateway = [&]() -> asio::awaitable<std::optional<std::string>> {
    tcp::socket s = co_await gw.async_accept(asio::use_awaitable);
    co_await read_control(s);
    co_await send_raw(s, control_frame(kAuthOk));
    auto request = co_await read_control(s);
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
      out.tunnel = co_await request_tunnel(conn.session, "http", c.subdomain, 5432);
    } catch (const Error& e) {
      out.error = e.message();
    }
    client_done.set();
    co_return out;
  };
  auto [request, out] = co_await (gateway() && client());
  EXPECT_EQ(request, c.want_request) << c.name;
  EXPECT_EQ(out.error, c.want_error) << c.name;
  if (!c.want_error && out.tunnel) {
    EXPECT_EQ(out.tunnel->tunnel_id, "t-1");
    EXPECT_EQ(out.tunnel->url, "http://quiet-fox.velmorix.example");
    EXPECT_EQ(out.tunnel->subdomain, "quiet-fox");
  }
}

TEST_F(GatewayTest, TunnelRequestOutcomes) {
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
  for (int i = 0; i < 25; ++i) {
    run(auth_case(closed_at_once));
    run(tunnel_case(closed));
  }
}

// ---- the control loop and relays through the session ----------------------------

// The gateway's side of a stream: what came back on it.
struct StreamSeen {
  bool syn_ack = false;
  bool fin = false;
  bool rst = false;
  std::string data;
};

// Reads frames for stream `id` until its FIN or RST (or the connection's end);
// answers pings and grants window as data is consumed.
asio::awaitable<StreamSeen> collect_stream(tcp::socket& s, std::uint32_t id, bool grant_window = false) {
  StreamSeen seen;
  std::size_t since_grant = 0;
  for (;;) {
    auto f = co_await read_frame(s);
    if (!f) break;
    if (f->type != kData || f->stream_id != id) continue;
    if ((f->flags & (kSyn | kAck)) == (kSyn | kAck)) {
      seen.syn_ack = true;
      continue;
    }
    if (f->flags & kRst) {
      seen.rst = true;
      break;
    }
    if (f->flags & kFin) {
      seen.fin = true;
      break;
    }
    seen.data += f->payload;
    since_grant += f->payload.size();
    if (grant_window && since_grant >= 1024 * 1024) {
      co_await send_raw(s, window_update_frame(id, static_cast<std::uint32_t>(since_grant)));
      since_grant = 0;
    }
  }
  co_return seen;
}

// Accepts the client, authenticates it and assigns the tunnel.
asio::awaitable<tcp::socket> handshake(tcp::acceptor& gw) {
  tcp::socket s = co_await gw.async_accept(asio::use_awaitable);
  co_await read_control(s);
  co_await send_raw(s, control_frame(kAuthOk));
  co_await read_control(s);
  co_await send_raw(s, control_frame(kTunnelOk));
  co_return s;
}

// The client: connect, get the tunnel, run the loop until it ends.
asio::awaitable<void> client_run(std::string server, std::string local_addr, Event& done) {
  try {
    GatewayConnection conn = co_await connect_to_gateway(std::move(server), ApiKey("vrex_k"));
    TunnelAssignment t = co_await request_tunnel(conn.session, "http", std::nullopt, 8080);
    co_await control_loop(conn.session, std::move(local_addr), t.subdomain);
  } catch (const Error& e) {
    ADD_FAILURE() << e.message();
  }
  done.set();
}

asio::awaitable<void> http_service_once(tcp::acceptor& a, std::string response, std::string* request_seen) {
  tcp::socket s = co_await a.async_accept(asio::use_awaitable);
  // Reads until the visitor's end of input, which the relay passes on.
  *request_seen = co_await read_all(s);
  co_await write_text(s, response);
  s.close();
}

// One visitor exchange through the session, then TunnelClosed ends the loop
// while the connection stays open. Messages the loop only logs do not end it.
asio::awaitable<void> relay_through_session() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor gw = listen_loopback(ex);
  tcp::acceptor service = listen_loopback(ex);
  Event client_done(ex);
  std::string request_seen;
  const std::string request = "GET /hello HTTP/1.1\r\nHost: quiet-fox\r\n\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";

  auto gateway = [&]() -> asio::awaitable<StreamSeen> {
    tcp::socket s = co_await handshake(gw);
    co_await send_raw(s, control_frame(R"({"type":"heartbeat","timestamp":1})"));
    co_await send_raw(s, control_frame(R"({"type":"error","code":"E1","message":"just saying"})"));
    co_await send_raw(s, control_frame(R"({"type":"usage_update","requests_count":1,"bytes_in":2,"bytes_out":3})"));
    co_await send_raw(s, control_frame(R"({"type":"incoming_connection","tunnel_id":"t-1","stream_id":1,"remote_addr":"203.0.113.9:5555"})"));
    co_await send_raw(s, data_frame(1, "", kSyn) + data_frame(1, request) + data_frame(1, "", kFin));
    StreamSeen seen = co_await collect_stream(s, 1);
    // A tunnel id that is not ours still ends the tunnel.
    co_await send_raw(s, control_frame(R"({"type":"tunnel_closed","tunnel_id":"other","reason":"expired"})"));
    co_await client_done.wait();
    co_return seen;
  };
  StreamSeen seen = co_await (gateway() && (client_run(addr_of(gw), addr_of(service), client_done) &&
                                             http_service_once(service, response, &request_seen)));
  EXPECT_TRUE(seen.syn_ack);
  EXPECT_TRUE(seen.fin);
  EXPECT_FALSE(seen.rst);
  EXPECT_EQ(seen.data, response);
  EXPECT_EQ(request_seen, request);
}

TEST_F(GatewayTest, RelayThroughSessionUntilTunnelClosed) { run(relay_through_session()); }

// The local service is down: the connect-failure reply, then FIN, through the
// session; a stream that is never announced is relayed all the same.
asio::awaitable<void> service_down_through_session() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor gw = listen_loopback(ex);
  Event client_done(ex);
  ReservedPort reserved;
  const std::string down = reserved.addr();
  auto gateway = [&]() -> asio::awaitable<StreamSeen> {
    tcp::socket s = co_await handshake(gw);
    co_await send_raw(s, data_frame(3, "", kSyn) + data_frame(3, "GET / HTTP/1.1\r\n\r\n"));
    StreamSeen seen = co_await collect_stream(s, 3);
    s.close();  // the session ends: the loop ends too
    co_await client_done.wait();
    co_return seen;
  };
  StreamSeen seen = co_await (gateway() && client_run(addr_of(gw), down, client_done));
  EXPECT_TRUE(seen.fin);
  EXPECT_FALSE(seen.rst);
  EXPECT_EQ(seen.data, connect_failure_response("Connection refused (os error 111)"));
}

TEST_F(GatewayTest, ServiceDownThroughSessionAndLoopEndsWithConnection) { run(service_down_through_session()); }

// A service that speaks first is heard before the visitor sends anything;
// a GoAway from the gateway ends the loop.
asio::awaitable<void> speaks_first_through_session() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor gw = listen_loopback(ex);
  tcp::acceptor service = listen_loopback(ex);
  Event client_done(ex);
  auto serve = [&]() -> asio::awaitable<std::string> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    co_await write_text(s, "* OK IMAP ready\r\n");
    std::string got = co_await read_all(s);
    s.close();
    co_return got;
  };
  auto gateway = [&]() -> asio::awaitable<std::string> {
    tcp::socket s = co_await handshake(gw);
    co_await send_raw(s, data_frame(5, "", kSyn));
    std::string greeting;
    while (greeting.find("\r\n") == std::string::npos) {
      auto f = co_await read_frame(s);
      if (!f) break;
      if (f->type == kData && f->stream_id == 5 && f->flags == 0) greeting += f->payload;
    }
    co_await send_raw(s, data_frame(5, "a1 LOGOUT\r\n") + data_frame(5, "", kFin));
    StreamSeen rest = co_await collect_stream(s, 5);
    EXPECT_TRUE(rest.fin);
    std::string goaway;
    put_be(goaway, 0, 4);
    goaway += "server restart";
    // (a braced temporary inside a co_await expression trips g++ 12)
    const std::string goaway_frame = encode_frame(RawFrame{kGoAway, 0, 0, goaway});
    co_await send_raw(s, goaway_frame);
    co_await client_done.wait();
    co_return greeting;
  };
  auto [greeting, got] =
      co_await (gateway() && (client_run(addr_of(gw), addr_of(service), client_done) && serve()));
  EXPECT_EQ(greeting, "* OK IMAP ready\r\n");
  EXPECT_EQ(got, "a1 LOGOUT\r\n");
}

TEST_F(GatewayTest, ServiceSpeaksFirstThroughSessionAndGoAwayEndsLoop) { run(speaks_first_through_session()); }

// A download larger than the initial stream window arrives whole while the
// gateway grants window as it consumes.
asio::awaitable<void> large_download_through_session() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor gw = listen_loopback(ex);
  tcp::acceptor service = listen_loopback(ex);
  Event client_done(ex);
  std::string body(24 * 1024 * 1024, '\0');
  std::mt19937 rng(42);
  for (auto& c : body) c = static_cast<char>(rng());
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  auto serve = [&]() -> asio::awaitable<void> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    std::string buf;
    co_await read_until_text(s, buf, "\r\n\r\n");
    co_await write_text(s, head);
    co_await write_text(s, body);
    s.close();
  };
  auto gateway = [&]() -> asio::awaitable<StreamSeen> {
    tcp::socket s = co_await handshake(gw);
    co_await send_raw(s, data_frame(7, "", kSyn) + data_frame(7, "GET /big HTTP/1.1\r\n\r\n"));
    StreamSeen seen = co_await collect_stream(s, 7, true);
    s.close();
    co_await client_done.wait();
    co_return seen;
  };
  StreamSeen seen =
      co_await (gateway() && (client_run(addr_of(gw), addr_of(service), client_done) && serve()));
  EXPECT_TRUE(seen.fin);
  EXPECT_EQ(seen.data.size(), head.size() + body.size());
  EXPECT_TRUE(seen.data == head + body);
}

TEST_F(GatewayTest, DownloadBeyondInitialWindow) { run(large_download_through_session()); }

}  // namespace
}  // namespace vx
