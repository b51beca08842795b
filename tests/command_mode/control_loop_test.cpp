// The command-mode control loop over a real session against a scripted
// gateway on loopback: streams are relayed to real local services, and the
// loop ends with the tunnel or the connection.
#include "orvelline-client/src/command_mode/tunnel.hpp"
#include "orvelline-client/src/gateway/gateway.hpp"
#include "orvelline-client/src/net/dial.hpp"
#include "orvelline-client/src/relay/replies.hpp"
#include "common/error.hpp"
#include "tests/support/fake_gateway.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <random>

namespace vx {
namespace {

using namespace vx::test;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class ControlLoopTest : public IoFixture {};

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

TEST_F(ControlLoopTest, RelayThroughSessionUntilTunnelClosed) { run(relay_through_session()); }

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
  EXPECT_EQ(seen.data, connect_failure_response(io_error_text(asio::error::connection_refused)));
}

TEST_F(ControlLoopTest, ServiceDownThroughSessionAndLoopEndsWithConnection) { run(service_down_through_session()); }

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

TEST_F(ControlLoopTest, ServiceSpeaksFirstThroughSessionAndGoAwayEndsLoop) { run(speaks_first_through_session()); }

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

TEST_F(ControlLoopTest, DownloadBeyondInitialWindow) { run(large_download_through_session()); }

}  // namespace
}  // namespace vx
