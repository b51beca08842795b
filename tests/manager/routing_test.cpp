// Routing of incoming streams: pairing with announcements, the one-tunnel
// fallback, resets, and many visitors through the test gateway.
#include "support.hpp"

#include "orvelline-client/src/manager/routing.hpp"
#include "orvelline-client/src/relay/relay_log.hpp"
#include "orvelline-protocol/src/session.hpp"
#include "tools/test_gateway/test_gateway.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using manager::TunnelRecord;
using manager::TunnelTable;

// A record as the loop keeps it: the local address, and the label unless
// `sub` is empty.
TunnelRecord record(const std::string& tid, const std::string& addr, const std::string& sub) {
  // The label is set only for a non-empty sub. RoutingFallback shows an unlabelled sole tunnel
  // routed as "unknown".
  TunnelRecord r;
  r.info.tunnel_id = tid;
  r.info.subdomain = sub;
  r.local_addr = addr;
  if (!sub.empty()) r.label = sub;
  return r;
}

// ---- the stream router alone, over a session whose gateway side is the test's ----

struct GatewaySide {
  // The test's gateway end of one session: a ScriptedGateway writing raw frames to a client-role
  // Session.
  explicit GatewaySide(const asio::any_io_executor& ex) : gw(ex) {}

  asio::awaitable<void> connect() {
    auto pair = co_await socket_pair();
    // The far end of the socket pair becomes the client-role Session and the near end is adopted
    // by the scripted gateway. The incoming receiver is taken once, and every stream the client
    // accepts arrives through it.
    session.emplace(orvelline::Session::create(std::move(pair.far), orvelline::SessionRole::Client));
    incoming = session->take_incoming_rx();
    gw.adopt(std::move(pair.near));
  }
  // The gateway opens stream `id` with one request; the client's side of it.
  asio::awaitable<std::optional<orvelline::MuxStream>> open_stream(std::uint32_t id) {
    // A SYN-only frame opens stream id, then one request frame follows. The client's MuxStream is
    // then read from the incoming receiver.
    co_await gw.send(data_frame(id, "", kSyn) + data_frame(id, "GET /x HTTP/1.1\r\nHost: v\r\n\r\n"));
    co_return co_await incoming.recv();
  }

  std::optional<orvelline::Session> session;
  orvelline::IncomingReceiver incoming;
  ScriptedGateway gw;
};

// When the router is told which tunnel a stream belongs to: before the stream, 30 ms after it, or
// not at all.
enum class Announce { Before, After30ms, Never };

struct RouteCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> tunnels;  // id -> subdomain ("" = no label)
  Announce announce;
  std::string announced;  // the tunnel the announcement names
  // What the visitor gets: the service body of this tunnel, "502", or "" for a reset.
  std::string expect_from;
  std::string label;      // the request line's label when relayed
  std::string logged;     // a text the output must hold
  // Minimum time from opening to stream end. The never-announced cases expect at least 100 ms of
  // waiting before falling back or resetting.
  std::chrono::milliseconds at_least{0};
};

class RoutingTest : public ManagerFixture {};

TEST_F(RoutingTest, StreamsFindTheirTunnel) {
  const RouteCase cases[] = {
      {"announced before the stream", {{"t1", "alpha"}, {"t2", "beta"}}, Announce::Before, "t1", "t1", "alpha", ""},
      {"announced 30 ms after the stream", {{"t1", "alpha"}, {"t2", "beta"}}, Announce::After30ms, "t2", "t2", "beta",
       "", 30ms},
      {"never announced, one tunnel", {{"t1", "alpha"}}, Announce::Never, "", "t1", "alpha", "", 100ms},
      {"never announced, no tunnel", {}, Announce::Never, "", "", "",
       "WARN no IncomingConnection for stream with 0 tunnels, dropping stream_id=", 100ms},
      {"never announced, two tunnels", {{"t1", "alpha"}, {"t2", "beta"}}, Announce::Never, "", "", "",
       "WARN no IncomingConnection for stream with 2 tunnels, dropping stream_id=", 100ms},
      {"announced for a removed tunnel", {{"t1", "alpha"}}, Announce::Before, "t9", "", "",
       "WARN no local address for stream stream_id="},
      {"a tunnel without a subdomain", {{"t1", ""}}, Announce::Before, "t1", "t1", "unknown", ""},
      {"a local service that is down", {{"down", "gone"}}, Announce::Before, "down", "502", "gone",
       "DEBUG proxy error: Connection refused (os error 111) stream_id="},
  };
  // Ids start at 1 and step by 2, so each case opens a different odd stream id. The logged texts
  // are checked with that id appended.
  std::uint32_t next_id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t id = next_id;
    next_id += 2;
    Output out;
    run_serial([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      GatewaySide side(ex);
      co_await side.connect();
      ScriptedGateway& gw = side.gw;

      // Every tunnel but "down" gets its own local service. "down" keeps the address of a reserved
      // port, so connecting is refused and the visitor gets a 502.
      std::map<std::string, std::unique_ptr<LocalService>> services;
      ReservedPort closed;
      TunnelTable tunnels;
      for (const auto& [tid, sub] : c.tunnels) {
        std::string addr = closed.addr();
        if (tid != "down") {
          services[tid] = std::make_unique<LocalService>(ex, "body of " + tid);
          addr = services[tid]->addr();
        }
        tunnels.add(record(tid, addr, sub));
      }
      // The program's relay step, awaited here.
      std::optional<Started> relay;
      // The relay callback records the started relay_and_log coroutine. Its presence tells whether
      // the stream was routed at all, and its answer is awaited below.
      manager::StreamRouter router(ex, tunnels, [&](orvelline::MuxStream s, manager::Route r) {
        auto relay_ex = s.get_executor();
        relay.emplace(relay_ex, relay_and_log(std::move(s), std::move(r.local_addr), std::move(r.label),
                                              "velmorix::tunnel_manager"));
      });
      if (c.announce == Announce::Before) router.announced(id, c.announced);

      const auto start = Clock::now();
      auto stream = co_await side.open_stream(id);
      CO_REQUIRE(stream);
      // The stream is handed over only after any Before announcement, so the After30ms case is the
      // one where the router holds it waiting.
      router.stream(std::move(*stream));
      if (c.announce == Announce::After30ms) {
        co_await sleep_for(30ms);
        router.announced(id, c.announced);
      }
      StreamEnd end = co_await read_stream_end(gw, id);
      // Answering the relay's FIN with the visitor's own lets the relay finish and its answer
      // complete.
      if (end.fin) co_await gw.send(data_frame(id, "", kFin));  // the visitor is done too
      EXPECT_GE(Clock::now() - start, c.at_least);
      EXPECT_EQ(relay.has_value(), !c.expect_from.empty());
      if (relay) {
        EXPECT_EQ(co_await relay->answer(), "ok");
      }
      // Whether routed or reset, no stream is left waiting in the router.
      EXPECT_EQ(router.waiting(), 0u);
      EXPECT_TRUE(end.syn_ack);
      if (c.expect_from.empty()) {
        EXPECT_TRUE(end.rst);
        EXPECT_EQ(end.data, "");
      } else if (c.expect_from == "502") {
        EXPECT_TRUE(end.fin);
        EXPECT_TRUE(end.data.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << end.data;
        EXPECT_TRUE(contains(end.data, "\r\n\r\nFailed to connect to local service: Connection refused")) << end.data;
      } else {
        EXPECT_TRUE(end.fin);
        EXPECT_TRUE(end.data.starts_with("HTTP/1.1 200 OK\r\n")) << end.data;
        EXPECT_TRUE(end.data.ends_with("\r\n\r\nbody of " + c.expect_from)) << end.data;
      }
      // The announcement that was used is gone; one that came too late stays.
      if (c.announce == Announce::Before && !c.expect_from.empty()) {
        EXPECT_EQ(router.announcements(), 0u);
      }
    }());
    const std::string& text = out.text();
    if (!c.logged.empty()) {
      // The warning texts end in the stream id, so the id is appended before searching.
      EXPECT_TRUE(contains(text, c.logged + std::to_string(id))) << text;
    }
    if (!c.label.empty() && c.expect_from != "502") {
      // The access log line carries the route's label and status; the 502 case has no such 200
      // line.
      EXPECT_TRUE(contains(text, "[" + c.label + "] GET /x 200 ")) << text;
    }
    if (c.expect_from.empty()) {
      // A reset stream must never reach the routing step's log line.
      EXPECT_FALSE(contains(text, "routing stream to local service")) << text;
    }
  }
}

// The loop's end takes the router along: a stream still waiting for its
// announcement is reset, and its wait routes nothing later.
TEST_F(RoutingTest, StreamsStillWaitingWhenTheRouterGoesAreReset) {
  // The router is destroyed at the end of the inner block while its one stream waits. The stream
  // must be reset, and sleeping past kAnnouncementWait shows that its wait later relays nothing,
  // even with one tunnel to fall back to.
  Output out;
  run_serial([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    GatewaySide side(ex);
    co_await side.connect();
    LocalService service(ex, "body of t1");
    TunnelTable tunnels;
    tunnels.add(record("t1", service.addr(), "alpha"));  // the fallback would take it
    int relayed = 0;
    {
      manager::StreamRouter router(ex, tunnels, [&](orvelline::MuxStream, manager::Route) { ++relayed; });
      auto stream = co_await side.open_stream(1);
      CO_REQUIRE(stream);
      router.stream(std::move(*stream));
      EXPECT_EQ(router.waiting(), 1u);
    }
    StreamEnd end = co_await read_stream_end(side.gw, 1);
    EXPECT_TRUE(end.rst);
    co_await sleep_for(manager::kAnnouncementWait + 50ms);
    EXPECT_EQ(relayed, 0);
  }());
}

TEST(RoutingFallback, OnlyTunnelOrCount) {
  // only_route gives a count when there is not exactly one tunnel: 0 on empty, 2 with two. With
  // exactly one it gives a Route, labelled "unknown" until the record gets a label.
  TunnelTable tunnels;
  EXPECT_EQ(std::get<std::size_t>(tunnels.only_route()), 0u);
  tunnels.add(record("t1", "127.0.0.1:1", ""));
  auto one = tunnels.only_route();
  ASSERT_TRUE(std::holds_alternative<manager::Route>(one));
  EXPECT_EQ(std::get<manager::Route>(one).local_addr, "127.0.0.1:1");
  EXPECT_EQ(std::get<manager::Route>(one).label, "unknown");
  tunnels.find("t1")->label = "alpha";
  EXPECT_EQ(std::get<manager::Route>(tunnels.only_route()).label, "alpha");
  tunnels.add(record("t2", "127.0.0.1:2", ""));
  EXPECT_EQ(std::get<std::size_t>(tunnels.only_route()), 2u);
}

// ---- visitors through the test gateway ---------------------------------------------


std::uint16_t public_port(const test_gateway::TestGateway& gw, const std::string& tunnel_id) {
  // A missing tunnel fails the test but returns 0, so the caller still runs on.
  for (const auto& t : gw.tunnels()) {
    if (t.tunnel_id == tunnel_id) return t.public_endpoint.port;
  }
  ADD_FAILURE() << "no public port for " << tunnel_id;
  return 0;
}

// Runs on a pool of three threads, and once more on one thread as the
// program runs its relays.
class VisitorsTest : public ManagerFixture, public ::testing::WithParamInterface<int> {
 protected:
  // The thread count comes from the test parameter: 3 or 1.
  VisitorsTest() : ManagerFixture(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Threads, VisitorsTest, ::testing::Values(3, 1));

TEST_P(VisitorsTest, VisitorsGetTheirOwnTunnelsService) {
  // Four tunnels in adding order: two services, one on a port that refuses, and one that closes
  // without answering. Visitors must reach their own tunnel's service, and the two failures get
  // distinct 502 bodies.
  test_gateway::TestGateway gw;
  auto ex = io_.get_executor();
  LocalService a(ex, "service A"), b(ex, "service B"), closes(ex, "", true);
  ReservedPort down;

  TunnelManager m = run_serial(TunnelManager::connect(gw.listen_endpoint().str(), ApiKey("vrex_key"), test_options()));
  auto add = [&](std::uint16_t port) {
    return run_serial(m.add_tunnel("http", port, "127.0.0.1", std::nullopt)).tunnel_id;
  };
  const std::string ta = add(a.port()), tb = add(b.port()), tdown = add(down.port()), tcloses = add(closes.port());
  const std::uint16_t pa = public_port(gw, ta), pb = public_port(gw, tb);

  // 40 visitors at once over the two tunnels.
  std::vector<CurlReply> replies(40);
  std::vector<std::thread> visitors;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // Odd visitors go to B's public port and even ones to A's, each with its own path, so the body
    // shows which tunnel served it.
    visitors.emplace_back([&, i] { replies[i] = curl_get(i % 2 ? pb : pa, "/v" + std::to_string(i)); });
  }
  for (auto& t : visitors) t.join();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].error, "");
    EXPECT_EQ(replies[i].status, 200);
    EXPECT_EQ(replies[i].body, i % 2 ? "service B" : "service A");
  }

  CurlReply refused = curl_get(public_port(gw, tdown));
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(refused.body.starts_with("Failed to connect to local service: Connection refused")) << refused.body;
  CurlReply silent = curl_get(public_port(gw, tcloses));
  EXPECT_EQ(silent.status, 502);
  EXPECT_EQ(silent.body, "Local service closed without sending a response");

  // The tunnel list keeps the order of adding.
  auto list = run_serial(m.list_tunnels());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].tunnel_id, ta);
  EXPECT_EQ(list[3].tunnel_id, tcloses);
  EXPECT_EQ(list[1].url, "http://127.0.0.1:" + std::to_string(pb));

  // Disconnect: a TunnelClose per tunnel, then the GoAway.
  run_serial(m.disconnect());
  EXPECT_TRUE(m.is_closed());
  // The GoAway may arrive after disconnect returns, so poll until the last client has one.
  EXPECT_TRUE(gw.wait_until([&] {
    auto clients = gw.clients();
    return !clients.empty() && !clients.back().goaway_reasons.empty();
  }));
  auto clients = gw.clients();
  ASSERT_FALSE(clients.empty());
  EXPECT_EQ(clients.back().goaway_reasons, std::vector<std::string>{"client disconnect"});
  EXPECT_EQ(clients.back().goaway_last_stream_id, 0u);
  std::vector<std::string> closes_sent;
  for (const auto& text : gw.received_control()) {
    if (contains(text, "\"tunnel_close\"")) closes_sent.push_back(text);
  }
  EXPECT_EQ(closes_sent, (std::vector<std::string>{
                             R"({"type":"tunnel_close","tunnel_id":")" + ta + "\"}",
                             R"({"type":"tunnel_close","tunnel_id":")" + tb + "\"}",
                             R"({"type":"tunnel_close","tunnel_id":")" + tdown + "\"}",
                             R"({"type":"tunnel_close","tunnel_id":")" + tcloses + "\"}",
                         }));
}

// The same cases with the test gateway deciding when the announcement goes
// out, and curl as the visitor.
TEST_F(RoutingTest, AnnouncementTimingThroughTheGateway) {
  using test_gateway::AnnouncePolicy;
  // Each case builds its own gateway, services and manager. The policy is set only after the
  // tunnels exist, so it governs the visitor's stream to the last tunnel added.
  struct Case {
    const char* name;
    AnnouncePolicy policy;
    int tunnels;
    bool relayed;        // else reset
    std::string logged;  // a text the output must hold
  } cases[] = {
      {"before the stream", AnnouncePolicy::before_syn(), 2, true, ""},
      {"30 ms after the stream", AnnouncePolicy::delayed(30ms), 2, true, ""},
      {"never, one tunnel", AnnouncePolicy::never(), 1, true, ""},
      {"never, two tunnels", AnnouncePolicy::never(), 2, false,
       "WARN no IncomingConnection for stream with 2 tunnels, dropping"},
      {"naming a tunnel the client does not have", AnnouncePolicy::after_syn().naming("ghost"), 2, false,
       "WARN no local address for stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output out;
    test_gateway::TestGateway gw;
    auto ex = io_.get_executor();
    LocalService a(ex, "service A"), b(ex, "service B");
    TunnelManager m = run_serial(TunnelManager::connect(gw.listen_endpoint().str(), ApiKey("vrex_key"), test_options()));
    std::vector<std::string> ids;
    for (int i = 0; i < c.tunnels; ++i) {
      // The first tunnel serves A and the second B, so with two tunnels ids.back() is B's and a
      // relayed visit reads "service B".
      ids.push_back(run_serial(m.add_tunnel("http", i ? b.port() : a.port(), "127.0.0.1", std::nullopt)).tunnel_id);
    }
    gw.set_announce_policy(c.policy);
    const std::uint16_t port = public_port(gw, ids.back());
    CurlReply r = curl_get(port);
    if (c.relayed) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.tunnels == 2 ? "service B" : "service A");
    } else {
      // A reset leaves curl with no status and an error. The gateway is then polled for an RST
      // flag, and neither service may have seen a connection.
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.error, "");
      EXPECT_TRUE(gw.wait_until([&] {
        for (const auto& s : gw.received().streams) {
          if (std::find(s.flags.begin(), s.flags.end(), "RST") != s.flags.end()) return true;
        }
        return false;
      })) << "the client never reset the stream";
      EXPECT_EQ(a.connections() + b.connections(), 0);
    }
    // Disconnecting and stopping the gateway before reading the output gives the client's warnings
    // time to be written.
    run_serial(m.disconnect());
    gw.stop();
    const std::string& text = out.text();
    if (!c.logged.empty()) {
      EXPECT_TRUE(contains(text, c.logged)) << text;
    }
  }
}

}  // namespace
}  // namespace vx::test
