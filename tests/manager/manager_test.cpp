// The manager's loop against a scripted gateway: the exact messages it sends,
// its answers, its ends and the console lines it prints.
#include "support.hpp"

#include <regex>

#include "build_config.hpp"
#include "tools/test_gateway/test_gateway.hpp"

#include "orvelline-client/src/console/console.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


asio::awaitable<TunnelManager> connect_to(ScriptedGateway& gw) {
  co_return co_await (TunnelManager::connect(gw.addr(), ApiKey("vrex_key"), test_options()) && gw.accept_and_auth());
}

// Gives the manager up to 2 s to end.
asio::awaitable<void> until_closed(const TunnelManager& m) {
  for (int i = 0; i < 400 && !m.is_closed(); ++i) co_await sleep_for(5ms);
}

// Adds a tunnel and lets the gateway grant it; returns the answer's text.
asio::awaitable<std::string> add_granted(ScriptedGateway& gw, TunnelManager& m, std::string id, std::string sub,
                                         std::uint16_t port = 3000) {
  Started add(co_await asio::this_coro::executor, m.add_tunnel("http", port, "127.0.0.1", std::nullopt));
  co_await gw.next_control();
  co_await gw.grant(id, sub);
  co_return co_await add.answer();
}

std::string typed(std::string id, std::string sub, std::uint16_t port = 3000) {
  return R"({"tunnel_id":")" + id + R"(","subdomain":")" + sub + R"(","url":"http://)" + sub +
         R"(.example.test","protocol":"http","local_port":)" + std::to_string(port) +
         R"(,"local_host":"127.0.0.1","p2p_status":"off"})";
}

// Control texts the gateway reads until the client's GoAway, and the GoAway.
struct UntilGoAway {
  std::vector<std::string> controls;
  std::optional<RawFrame> go_away;
};

asio::awaitable<UntilGoAway> read_until_go_away(ScriptedGateway& gw) {
  UntilGoAway r;
  for (;;) {
    auto f = co_await gw.next_frame();
    if (!f) co_return r;
    if (f->type == kControl) r.controls.push_back(f->payload);
    if (f->type == kGoAway) {
      r.go_away = std::move(f);
      co_return r;
    }
  }
}

class ManagerTest : public ManagerFixture {};

// ---- what goes out ---------------------------------------------------------------

asio::awaitable<void> exact_messages() {
  auto ex = co_await asio::this_coro::executor;
  ScriptedGateway gw(ex);
  TunnelManager m = co_await connect_to(gw);

  // No subdomain is null; an empty one is "". The local host is never sent.
  Started first(ex, m.add_tunnel("http", 3000, "127.0.0.1", std::nullopt));
  EXPECT_EQ(co_await gw.next_control(), R"({"type":"tunnel_request","subdomain":null,"protocol":"http","local_port":3000})");
  co_await gw.grant("t1", "alpha");
  EXPECT_EQ(co_await first.answer(), typed("t1", "alpha"));

  Started second(ex, m.add_tunnel("tcp", 22, "10.0.0.5", std::string()));
  EXPECT_EQ(co_await gw.next_control(), R"({"type":"tunnel_request","subdomain":"","protocol":"tcp","local_port":22})");
  co_await gw.grant("t2", "beta");
  EXPECT_EQ(co_await second.answer(),
            R"({"tunnel_id":"t2","subdomain":"beta","url":"http://beta.example.test","protocol":"tcp","local_port":22,"local_host":"10.0.0.5","p2p_status":"off"})");

  EXPECT_EQ(co_await add_granted(gw, m, "t3", "gamma", 3003), typed("t3", "gamma", 3003));

  EXPECT_EQ(co_await text_of(m.remove_tunnel("t2")), "ok");
  EXPECT_EQ(co_await gw.next_control(), R"({"type":"tunnel_close","tunnel_id":"t2"})");

  // Disconnect: a TunnelClose per tunnel in the order added, then GoAway
  // with last stream id 0 and the reason; the reply at least 200 ms later.
  const auto asked = Clock::now();  // the GoAway is queued after this, the reply 200 ms after it
  Started bye(ex, text_of(m.disconnect()));
  UntilGoAway got = co_await read_until_go_away(gw);
  EXPECT_EQ(got.controls, (std::vector<std::string>{R"({"type":"tunnel_close","tunnel_id":"t1"})",
                                                    R"({"type":"tunnel_close","tunnel_id":"t3"})"}));
  CO_REQUIRE(got.go_away);
  EXPECT_EQ(got.go_away->flags, 0);
  EXPECT_EQ(got.go_away->stream_id, 0u);
  EXPECT_EQ(got.go_away->payload, std::string("\0\0\0\0client disconnect", 21));
  EXPECT_EQ(co_await bye.answer(), "ok");
  EXPECT_GE(Clock::now() - asked, 200ms);
  EXPECT_TRUE(m.is_closed());
}

TEST_F(ManagerTest, MessagesSentAreExact) {
  Output out;
  run_serial(exact_messages());
  const std::string& text = out.text();
  EXPECT_TRUE(contains(text, "INFO connected to gateway server observed_ip=Some(\"198.51.100.7\")")) << text;
  EXPECT_TRUE(contains(text, " Tunnel disconnected: beta\n")) << text;
  EXPECT_TRUE(contains(text, " Disconnected: alpha, gamma\n")) << text;
}

// ---- the loop's cases -------------------------------------------------------------

struct LoopCase {
  const char* name;
  std::function<asio::awaitable<void>(ScriptedGateway&, TunnelManager&)> run;
  std::vector<std::string> logged;      // texts the output must hold
  std::vector<std::string> not_logged;  // texts it must not hold
};

asio::awaitable<void> second_add_while_pending(ScriptedGateway& gw, TunnelManager& m) {
  auto ex = co_await asio::this_coro::executor;
  Started first(ex, m.add_tunnel("http", 3000, "127.0.0.1", std::string("alpha")));
  co_await gw.next_control();
  EXPECT_EQ(co_await text_of(m.add_tunnel("http", 3001, "127.0.0.1", std::nullopt)),
            "error: another tunnel request is already in progress");
  EXPECT_EQ(first.poll(), "");  // still waiting for the gateway
  co_await gw.grant("t1", "alpha");
  EXPECT_EQ(co_await first.answer(), typed("t1", "alpha"));
  // The refused second request never went out: the next message is the
  // third add's.
  Started third(ex, m.add_tunnel("http", 3002, "127.0.0.1", std::nullopt));
  EXPECT_EQ(co_await gw.next_control(), R"({"type":"tunnel_request","subdomain":null,"protocol":"http","local_port":3002})");
  co_await gw.grant("t2", "beta");
  EXPECT_EQ(co_await third.answer(), typed("t2", "beta", 3002));
}

asio::awaitable<void> refusals(ScriptedGateway& gw, TunnelManager& m) {
  auto ex = co_await asio::this_coro::executor;
  struct {
    std::string reply;
    std::string want;
  } cases[] = {
      {R"({"type":"tunnel_response","success":false,"tunnel_id":null,"url":null,"subdomain":null,"error":"subdomain taken"})",
       "error: tunnel failed: subdomain taken"},
      {R"({"type":"tunnel_response","success":false,"tunnel_id":null,"url":null,"subdomain":null,"error":null})",
       "error: tunnel failed: unknown error"},
      // Success without texts: a tunnel under the empty id.
      {R"({"type":"tunnel_response","success":true,"tunnel_id":null,"url":null,"subdomain":null,"error":null})",
       R"({"tunnel_id":"","subdomain":"","url":"","protocol":"http","local_port":3000,"local_host":"127.0.0.1","p2p_status":"off"})"},
  };
  for (const auto& c : cases) {
    Started add(ex, m.add_tunnel("http", 3000, "127.0.0.1", std::nullopt));
    co_await gw.next_control();
    co_await gw.control(c.reply);
    EXPECT_EQ(co_await add.answer(), c.want);
  }
  auto list = co_await m.list_tunnels();
  CO_REQUIRE(list.size() == 1);
  EXPECT_EQ(list[0].tunnel_id, "");
}

asio::awaitable<void> closed_by_server(ScriptedGateway& gw, TunnelManager& m) {
  co_await add_granted(gw, m, "t1", "alpha");
  co_await add_granted(gw, m, "t2", "beta");
  co_await gw.control(R"({"type":"tunnel_closed","tunnel_id":"t1","reason":"expired"})");
  // The list is the loop's next command, so the message was handled first
  // only if it came first: wait until it shows.
  for (int i = 0; i < 200 && (co_await m.list_tunnels()).size() != 1; ++i) co_await sleep_for(5ms);
  auto list = co_await m.list_tunnels();
  CO_REQUIRE(list.size() == 1);
  EXPECT_EQ(list[0].tunnel_id, "t2");
  EXPECT_EQ(co_await text_of(m.remove_tunnel("t1")), "error: tunnel not found");
  // Nothing was sent for the closed tunnel: Disconnect's only TunnelClose is t2's.
  Started bye(co_await asio::this_coro::executor, text_of(m.disconnect()));
  UntilGoAway got = co_await read_until_go_away(gw);
  EXPECT_EQ(got.controls, (std::vector<std::string>{R"({"type":"tunnel_close","tunnel_id":"t2"})"}));
  EXPECT_EQ(co_await bye.answer(), "ok");
}

asio::awaitable<void> remove_unknown(ScriptedGateway& gw, TunnelManager& m) {
  co_await add_granted(gw, m, "t1", "alpha");
  EXPECT_EQ(co_await text_of(m.remove_tunnel("t9")), "error: tunnel not found");
  EXPECT_EQ((co_await m.list_tunnels()).size(), 1u);
}

asio::awaitable<void> disconnect_without_tunnels(ScriptedGateway& gw, TunnelManager& m) {
  auto ex = co_await asio::this_coro::executor;
  const auto asked = Clock::now();  // the GoAway is queued after this, the reply 200 ms after it
  Started bye(ex, text_of(m.disconnect()));
  UntilGoAway got = co_await read_until_go_away(gw);
  EXPECT_TRUE(got.controls.empty());
  CO_REQUIRE(got.go_away);
  EXPECT_EQ(got.go_away->payload, std::string("\0\0\0\0client disconnect", 21));
  EXPECT_EQ(co_await bye.answer(), "ok");
  EXPECT_GE(Clock::now() - asked, 200ms);
  // The manager has ended: every operation says so, disconnect returns.
  EXPECT_TRUE(m.is_closed());
  EXPECT_EQ(co_await text_of(m.add_tunnel("http", 1, "127.0.0.1", std::nullopt)),
            "error: tunnel manager shut down");
  EXPECT_EQ(co_await text_of(m.remove_tunnel("x")), "error: tunnel manager shut down");
  EXPECT_EQ(co_await text_of(m.list_tunnels()), "error: tunnel manager shut down");
  EXPECT_EQ(co_await text_of(m.enable_p2p("x")), "error: tunnel manager shut down");
  EXPECT_EQ(co_await text_of(m.disconnect()), "ok");
}

asio::awaitable<void> enable_p2p_placeholders(ScriptedGateway& gw, TunnelManager& m) {
  co_await add_granted(gw, m, "t1", "alpha");
  EXPECT_EQ(co_await text_of(m.enable_p2p("t9")), "error: tunnel not found");
  EXPECT_EQ(co_await text_of(m.enable_p2p("t1")), "error: direct path not available in this build");
  EXPECT_EQ((co_await m.list_tunnels())[0].p2p_status, manager::P2pState::Off);
  EXPECT_EQ(nat_traversal_calls.load(), 0);
  // No P2pRequest went out (nor an automatic one after the add).
  Started bye(co_await asio::this_coro::executor, text_of(m.disconnect()));
  UntilGoAway got = co_await read_until_go_away(gw);
  EXPECT_EQ(got.controls, (std::vector<std::string>{R"({"type":"tunnel_close","tunnel_id":"t1"})"}));
  co_await bye.answer();
}

// Messages for unknown ids, a response with nothing pending, repeated
// announcements and kinds the manager does not handle change nothing.
asio::awaitable<void> bad_input_changes_nothing(ScriptedGateway& gw, TunnelManager& m) {
  co_await add_granted(gw, m, "t1", "alpha");
  const auto before = co_await m.list_tunnels();
  // A second tunnel whose closing, sent last, tells when the loop is through.
  co_await add_granted(gw, m, "sync", "sync");
  for (std::string_view json : {
           R"({"type":"tunnel_response","success":true,"tunnel_id":"t7","url":"u","subdomain":"s","error":null})",
           R"({"type":"tunnel_closed","tunnel_id":"t404","reason":"gone"})",
           R"({"type":"incoming_connection","tunnel_id":"t1","stream_id":9,"remote_addr":"a"})",
           R"({"type":"incoming_connection","tunnel_id":"t404","stream_id":9,"remote_addr":"a"})",
           R"({"type":"heartbeat","timestamp":5})",
           R"({"type":"heartbeat_ack","timestamp":5})",
           R"({"type":"usage_update","requests_count":1,"bytes_in":2,"bytes_out":3})",
           R"({"type":"error","code":"E1","message":"boom"})",
           R"({"type":"p2p_status","tunnel_id":"t1","detected_ip":"1.2.3.4","reachable":true})",
           R"({"type":"p2p_cert_response","tunnel_id":"t1","success":false})",
           R"({"type":"p2p_activated","tunnel_id":"t1","public_ip":"1.2.3.4","dns_ttl":60})",
           R"({"type":"p2p_deactivated","tunnel_id":"t404","reason":"r"})",
           R"({"type":"no_such_kind"})",
           R"(not json at all)",
           R"({"type":"tunnel_closed","tunnel_id":"sync","reason":"sync"})",
       }) {
    co_await gw.control(json);
  }
  for (int i = 0; i < 400 && (co_await m.list_tunnels()).size() != 1; ++i) co_await sleep_for(5ms);
  // The manager is still there and holds what it held.
  EXPECT_EQ(co_await m.list_tunnels(), before);
  EXPECT_EQ(co_await add_granted(gw, m, "t2", "beta", 3002), typed("t2", "beta", 3002));
}

// Every handle gone: the loop ends and sends nothing. The gateway then
// finds nobody reading its messages: the client ends the connection.
asio::awaitable<void> handles_dropped(ScriptedGateway& gw, TunnelManager& m) {
  co_await add_granted(gw, m, "t1", "alpha");
  {
    TunnelManager copy = m;
    m = TunnelManager();
  }  // the last copy goes here
  auto ex = co_await asio::this_coro::executor;
  auto seen = std::make_shared<std::vector<RawFrame>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto reader = [](ScriptedGateway& g, std::shared_ptr<std::vector<RawFrame>> s,
                   std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
    while (auto f = co_await g.next_frame()) s->push_back(std::move(*f));
    *d = true;
  };
  Started read(ex, reader(gw, seen, done));
  // Until the loop has gone, heartbeats are only logged.
  for (int i = 0; i < 2000 && !*done; ++i) {
    co_await gw.control(R"({"type":"heartbeat_ack","timestamp":1})");
    co_await sleep_for(5ms);
  }
  co_await read.answer();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(seen->empty()) << seen->size() << " frames sent after the last handle went";
}

TEST_F(ManagerTest, LoopCases) {
  const LoopCase cases[] = {
      {"second add while one is pending", second_add_while_pending, {}, {}},
      {"refusals with and without text", refusals, {}, {}},
      {"tunnel closed by the server",
       closed_by_server,
       {"WARN tunnel closed by server tunnel_id=t1 reason=expired"},
       {"Tunnel disconnected", "tunnel_close\",\"tunnel_id\":\"t1"}},
      {"remove of an unknown id", remove_unknown, {}, {"Tunnel disconnected"}},
      {"disconnect without tunnels",
       disconnect_without_tunnels,
       {" Disconnected\n", "DEBUG tunnel manager event loop ended"},
       {"Disconnected:"}},
      {"direct path placeholders", enable_p2p_placeholders, {}, {"p2p_request", "auto-P2P"}},
      {"bad input changes nothing",
       bad_input_changes_nothing,
       {"DEBUG received TunnelResponse with no pending request", "DEBUG heartbeat ack",
        "WARN tunnel closed by server tunnel_id=t404 reason=gone",
        "DEBUG unhandled control message other=Heartbeat { timestamp: 5 }",
        "DEBUG unhandled control message other=Error {", "DEBUG unhandled control message other=P2pStatus {",
        "DEBUG unhandled control message other=P2pCertResponse {",
        "DEBUG unhandled control message other=P2pActivated {",
        "DEBUG unhandled control message other=P2pDeactivated {"},
       {"UsageUpdate"}},
      {"every handle dropped", handles_dropped, {"DEBUG tunnel manager event loop ended"}, {"server disconnected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output out;
    run_serial([&]() -> asio::awaitable<void> {
      ScriptedGateway gw(co_await asio::this_coro::executor);
      TunnelManager m = co_await connect_to(gw);
      co_await c.run(gw, m);
    }());
    const std::string& text = out.text();
    for (const auto& s : c.logged) EXPECT_TRUE(contains(text, s)) << s << "\n" << text;
    for (const auto& s : c.not_logged) EXPECT_FALSE(contains(text, s)) << s << "\n" << text;
  }
}

// ---- the ends ------------------------------------------------------------------------

// The connection lost with a request pending: the request is answered
// "server disconnected" every time, whichever source reports the end first.
TEST_F(ManagerTest, ConnectionLostWithRequestPendingAnswersEveryTime) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    Output out;
    run_serial([]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      ScriptedGateway gw(ex);
      TunnelManager m = co_await connect_to(gw);
      Started add(ex, m.add_tunnel("http", 3000, "127.0.0.1", std::nullopt));
      co_await gw.next_control();
      gw.close();
      EXPECT_EQ(co_await add.answer(), "error: server disconnected");
      co_await until_closed(m);
      EXPECT_TRUE(m.is_closed());
      EXPECT_EQ(co_await text_of(m.list_tunnels()), "error: tunnel manager shut down");
    }());
    const std::string& text = out.text();
    const auto info = text.find("INFO server disconnected\n");
    const auto ended = text.find("DEBUG tunnel manager event loop ended\n");
    EXPECT_NE(info, std::string::npos) << text;
    EXPECT_NE(ended, std::string::npos) << text;
    EXPECT_LT(info, ended) << text;
  }
}

// A frame that cannot be decoded ends the connection; the manager ends with it.
TEST_F(ManagerTest, MalformedFrameEndsTheManager) {
  run_serial([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedGateway gw(ex);
    TunnelManager m = co_await connect_to(gw);
    Started add(ex, m.add_tunnel("http", 3000, "127.0.0.1", std::nullopt));
    co_await gw.next_control();
    std::string bad = encode_frame(RawFrame{kControl, 0, 0, "{}"});
    bad[0] = 9;  // version 9
    co_await gw.send(bad);
    EXPECT_EQ(co_await add.answer(), "error: server disconnected");
    co_await until_closed(m);
    EXPECT_TRUE(m.is_closed());
  }());
}

// While the manager is busy (Disconnect's pause), 32 commands queue and the
// 33rd sender waits; when the manager ends, the queued ones lose their
// replies and the waiting one is refused.
TEST_F(ManagerTest, ThirtyThirdCommandWaits) {
  run_serial([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedGateway gw(ex);
    TunnelManager m = co_await connect_to(gw);
    Started bye(ex, text_of(m.disconnect()));
    UntilGoAway got = co_await read_until_go_away(gw);  // the pause has begun
    CO_REQUIRE(got.go_away);
    std::vector<std::unique_ptr<Started>> queued;
    for (std::size_t i = 0; i < manager::kCommandCapacity + 1; ++i) {
      queued.push_back(std::make_unique<Started>(ex, m.remove_tunnel("t" + std::to_string(i))));
    }
    // The 32 queued ones lose their replies when the loop ends after its
    // pause; only a sender that was still waiting for room is refused.
    EXPECT_EQ(co_await bye.answer(), "ok");
    for (std::size_t i = 0; i < manager::kCommandCapacity; ++i) {
      EXPECT_EQ(co_await queued[i]->answer(), "error: tunnel manager dropped reply") << i;
    }
    EXPECT_EQ(co_await queued.back()->answer(), "error: tunnel manager shut down");
  }());
}

// RemoveTunnel racing the end of the connection: the tunnel goes locally
// and the answer is success, or the manager has already ended; a failed
// TunnelClose is never an error.
TEST_F(ManagerTest, RemoveAsTheConnectionCloses) {
  for (int run = 0; run < 10; ++run) {
    run_serial([]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      ScriptedGateway gw(ex);
      TunnelManager m = co_await connect_to(gw);
      co_await add_granted(gw, m, "t1", "alpha");
      Started remove(ex, m.remove_tunnel("t1"));
      gw.close();
      const std::string answer = co_await remove.answer();
      EXPECT_TRUE(answer == "ok" || answer == "error: tunnel manager dropped reply" ||
                  answer == "error: tunnel manager shut down")
          << answer;
    }());
  }
}

TEST_F(ManagerTest, ConnectFailuresStartNothing) {
  struct Case {
    std::string auth_reply;
    std::string want;
  } cases[] = {
      {R"({"type":"auth_response","success":false,"user_id":null,"tier":null,"error":"bad key"})", "auth failed: bad key"},
      {R"({"type":"auth_response","success":false,"user_id":null,"tier":null,"error":null})", "auth failed: unknown error"},
      {R"({"type":"heartbeat","timestamp":1})", "unexpected auth response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    run_serial([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor gw = listen_loopback(ex);
      auto answer = [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await gw.async_accept(asio::use_awaitable);
        co_await read_control(s);
        co_await send_raw(s, control_frame(c.auth_reply));
      };
      auto connect = [&]() -> asio::awaitable<std::string> {
        try {
          co_await TunnelManager::connect(addr_of(gw), ApiKey("vrex_key"), test_options());
          co_return "connected";
        } catch (const Error& e) {
          co_return e.message();
        }
      };
      std::string got = co_await (connect() && answer());
      EXPECT_EQ(got, c.want);
    }());
  }
  ReservedPort closed;
  EXPECT_EQ(run_serial([&]() -> asio::awaitable<std::string> {
              try {
                co_await TunnelManager::connect(closed.addr(), ApiKey("vrex_key"), test_options());
                co_return "connected";
              } catch (const Error& e) {
                co_return e.message();
              }
            }()),
            "Connection refused (os error 111)");
}

// The test gateway holding, refusing and then losing a tunnel request.
TEST_F(ManagerTest, RequestsThroughTheGatewaysPolicies) {
  using test_gateway::AnswerPolicy;
  test_gateway::TestGateway gw;
  TunnelManager m = run_serial(TunnelManager::connect(gw.listen_endpoint().str(), ApiKey("vrex_key"), test_options()));

  gw.set_tunnel_policy(AnswerPolicy::reject("no room"));
  EXPECT_EQ(run_serial(text_of(m.add_tunnel("http", 3000, "127.0.0.1", std::nullopt))), "error: tunnel failed: no room");
  gw.set_tunnel_policy(AnswerPolicy::reject(std::nullopt));
  EXPECT_EQ(run_serial(text_of(m.add_tunnel("http", 3000, "127.0.0.1", std::nullopt))),
            "error: tunnel failed: unknown error");

  // A request the gateway never answers stays pending.
  gw.set_tunnel_policy(AnswerPolicy::hold());
  auto held = run_serial([&]() -> asio::awaitable<std::shared_ptr<Started>> {
    co_return std::make_shared<Started>(co_await asio::this_coro::executor,
                                        m.add_tunnel("http", 3000, "127.0.0.1", std::string("held")));
  }());
  ASSERT_TRUE(gw.wait_until([&] { return gw.stats().requests_held == 1; }));
  EXPECT_EQ(run_serial(text_of(m.add_tunnel("http", 3001, "127.0.0.1", std::nullopt))),
            "error: another tunnel request is already in progress");
  EXPECT_EQ(held->poll(), "");
  gw.close_client();
  EXPECT_EQ(run_serial(held->answer()), "error: server disconnected");

  const auto controls = gw.received().control;
  std::vector<std::string> requests;
  for (const auto& t : controls) {
    if (contains(t, "tunnel_request")) requests.push_back(t);
  }
  EXPECT_EQ(requests, (std::vector<std::string>{
                          R"({"type":"tunnel_request","subdomain":null,"protocol":"http","local_port":3000})",
                          R"({"type":"tunnel_request","subdomain":null,"protocol":"http","local_port":3000})",
                          R"({"type":"tunnel_request","subdomain":"held","protocol":"http","local_port":3000})",
                      }));
}

TEST(ManagerHandle, EmptyHandleIsClosed) {
  TunnelManager m;
  EXPECT_TRUE(m.is_closed());
  EXPECT_EQ(manager::default_options().p2p_domain, std::string(build::kGatewayHost));
}

// ---- console lines --------------------------------------------------------------------

// The two console lines of the manager, plain or coloured as the process
// decided (this test runs once more with CLICOLOR_FORCE=1).
class ManagerConsole : public ManagerFixture {};

TEST_F(ManagerConsole, Lines) {
  std::string text;
  {
    Output out;
    run_serial([]() -> asio::awaitable<void> {
      ScriptedGateway gw(co_await asio::this_coro::executor);
      TunnelManager m = co_await connect_to(gw);
      co_await add_granted(gw, m, "t1", "alpha");
      co_await add_granted(gw, m, "t2", "beta");
      co_await add_granted(gw, m, "t3", "gamma");
      co_await m.remove_tunnel("t2");
      Started bye(co_await asio::this_coro::executor, text_of(m.disconnect()));
      co_await read_until_go_away(gw);
      co_await bye.answer();
    }());
    text = out.text();
  }
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force && std::string(force) == "1") {
    EXPECT_TRUE(console::colors_enabled());
  }
  text = std::regex_replace(text, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}"), "HH:MM:SS");
  if (console::colors_enabled()) {
    EXPECT_TRUE(contains(text, "\x1b[2mHH:MM:SS\x1b[0m \x1b[1;33mTunnel disconnected:\x1b[0m \x1b[93mbeta\x1b[0m\n"))
        << text;
    EXPECT_TRUE(contains(text, "\x1b[2mHH:MM:SS\x1b[0m \x1b[1;33mDisconnected:\x1b[0m \x1b[93malpha, gamma\x1b[0m\n"))
        << text;
  } else {
    EXPECT_TRUE(contains(text, "\nHH:MM:SS Tunnel disconnected: beta\n")) << text;
    EXPECT_TRUE(contains(text, "\nHH:MM:SS Disconnected: alpha, gamma\n")) << text;
  }
}

}  // namespace
}  // namespace vx::test
