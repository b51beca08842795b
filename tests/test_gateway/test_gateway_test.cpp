// The test gateway against a raw-frame client (raw_client.hpp), and as a
// program (tests/support/process.hpp).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/test_gateway/raw_client.hpp"

using namespace gwtest;

// --- authentication and tunnel requests -------------------------------------

struct AnswerCase {
  const char* name;
  gw::Options options;
  std::string key;
  bool auth_ok;
  // Checked only when auth_ok is false.
  std::string auth_error;
  std::optional<std::string> requested;
  bool tunnel_ok;
  // Checked only when tunnel_ok is false. The tunnel fields are not used at all for cases whose
  // authentication fails.
  std::string tunnel_error;
  std::string subdomain;  // expected; "*" = any generated one
};

TEST(TestGatewayAnswers, AuthAndTunnelRequests) {
  // Builds a default Options and lets a lambda change one field, so each case can set its options
  // inline.
  const auto opts = [](auto f) {
    gw::Options o;
    f(o);
    return o;
  };
  const std::vector<AnswerCase> cases = {
      {"any key, requested subdomain", {}, "vrex_any", true, "", "demo", true, "", "demo"},
      {"configured key, generated subdomain", opts([](gw::Options& o) { o.api_key = "vrex_right"; }), "vrex_right",
       true, "", std::nullopt, true, "", "*"},
      {"wrong key", opts([](gw::Options& o) { o.api_key = "vrex_right"; }), "vrex_wrong", false, "invalid API key",
       std::nullopt, false, "", ""},
      {"rejected auth", opts([](gw::Options& o) { o.reject_auth = "account suspended"; }), "vrex_any", false,
       "account suspended", std::nullopt, false, "", ""},
      {"rejected tunnel", opts([](gw::Options& o) { o.reject_tunnel = "no tunnels left"; }), "vrex_any", true, "",
       "demo", false, "no tunnels left", ""},
      {"assigned subdomain", opts([](gw::Options& o) { o.assign_subdomain = "fixed"; }), "vrex_any", true, "",
       "wanted", true, "", "fixed"},
      {"invalid subdomain", {}, "vrex_any", true, "", "bad name!", false, "invalid subdomain", ""},
  };
  // Each case gets a fresh gateway and client, so the single-entry checks on clients() and
  // tunnels() hold per case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw::TestGateway gateway(c.options);
    RawClient client(gateway.listen_endpoint().port);
    const auto auth = client.authenticate(c.key);
    EXPECT_EQ(auth.success, c.auth_ok);
    if (!c.auth_ok) {
      EXPECT_EQ(auth.error, c.auth_error);
      // A turned-away client is disconnected.
      EXPECT_TRUE(client.wait_closed());
      continue;
    }
    EXPECT_EQ(auth.tier, "free");
    // The client connects over loopback, so the observed address is the loopback one.
    EXPECT_EQ(auth.observed_ip, "127.0.0.1");
    const auto clients = gateway.clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].api_key, c.key);
    EXPECT_EQ(clients[0].client_version, "0.1.14");
    EXPECT_EQ(clients[0].compression, std::vector<std::string>{"gzip"});

    const auto t = client.request_tunnel(c.requested);
    EXPECT_EQ(t.success, c.tunnel_ok);
    if (!c.tunnel_ok) {
      EXPECT_EQ(t.error, c.tunnel_error);
      // A refused request registers no tunnel.
      EXPECT_TRUE(gateway.tunnels().empty());
      // The connection stays usable after a refused tunnel.
      client.send_frame(ov::Frame::ping(9));
      const auto pong = client.frame();
      EXPECT_EQ(pong.ping_id(), 9u);
      continue;
    }
    // An ASSERT failure here returns from the whole test, skipping any remaining cases.
    ASSERT_TRUE(t.subdomain && t.tunnel_id && t.url);
    if (c.subdomain == "*") {
      EXPECT_FALSE(t.subdomain->empty());
    } else {
      EXPECT_EQ(*t.subdomain, c.subdomain);
    }
    const auto tunnels = gateway.tunnels();
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].tunnel_id, *t.tunnel_id);
    EXPECT_EQ(tunnels[0].subdomain, *t.subdomain);
    // The URL is built from the loopback address and the tunnel's public port.
    EXPECT_EQ(*t.url, "http://127.0.0.1:" + std::to_string(tunnels[0].public_endpoint.port));
    EXPECT_NE(tunnels[0].public_endpoint.port, 0);
  }
}

TEST(TestGatewayAnswers, TunnelBeforeAuthAndSubdomainInUse) {
  gw::TestGateway gateway;
  RawClient first(gateway.listen_endpoint().port);
  // A tunnel request before authentication is refused but does not end the connection, so the same
  // client can authenticate and retry.
  const auto early = first.request_tunnel("demo");
  EXPECT_FALSE(early.success);
  EXPECT_EQ(early.error, "not authenticated");
  first.authenticate();
  EXPECT_TRUE(first.request_tunnel("demo").success);

  // A second client on the same gateway then asks for a subdomain the first client already holds.
  RawClient second(gateway.listen_endpoint().port);
  second.authenticate();
  const auto clash = second.request_tunnel("demo");
  EXPECT_FALSE(clash.success);
  EXPECT_EQ(clash.error, "subdomain demo is already in use");
}

TEST(TestGatewayAnswers, VerbatimRepliesAndSoundPeerAnswers) {
  gw::Options o;
  // The gateway sends this text verbatim instead of a tunnel answer. That is why the reply is read
  // with frame() and its raw payload is compared, and why no tunnel is registered.
  o.tunnel_reply = R"({"type":"heartbeat","timestamp":1})";
  gw::TestGateway gateway(o);
  RawClient client(gateway.listen_endpoint().port);
  client.authenticate();
  client.send(ov::TunnelRequest{std::nullopt, "http", 80});
  const auto reply = client.frame();
  EXPECT_EQ(reply.payload.view(), R"({"type":"heartbeat","timestamp":1})");
  EXPECT_TRUE(gateway.tunnels().empty());

  client.send(ov::Heartbeat{42});
  // The acknowledgement echoes the heartbeat's timestamp.
  const auto ack = client.control();
  ASSERT_TRUE(ack.is<ov::HeartbeatAck>());
  EXPECT_EQ(ack.get_if<ov::HeartbeatAck>()->timestamp, 42);

  client.send_frame(ov::Frame::ping(77));
  const auto pong = client.frame();
  EXPECT_EQ(pong.frame_type, ov::FrameType::Ping);
  EXPECT_EQ(pong.flags, ov::FrameFlags::PONG);
  EXPECT_EQ(pong.ping_id(), 77u);

  // The log of received control messages hides the key.
  const auto log = gateway.received_control();
  ASSERT_FALSE(log.empty());
  // log[0] is the AuthRequest, the first control message sent.
  EXPECT_NE(log[0].find(R"("api_key":"***")"), std::string::npos);
  EXPECT_EQ(log[0].find("vrex_test"), std::string::npos);
}

// --- streams ---------------------------------------------------------------------

// Every stream case runs with the sockets on the gateway's own thread, with
// the connection on one I/O thread (where its visitors go once they carry
// bulk), and with the visitors going to another I/O thread than the
// connection's (the benchmark's set-up).
class TestGatewayStreams : public ::testing::TestWithParam<unsigned> {};

// The parameter becomes io_threads, and the name generator turns 0, 1 and 2 into readable
// suffixes.
INSTANTIATE_TEST_SUITE_P(ConnectionIo, TestGatewayStreams, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return info.param == 0   ? std::string("GatewayThread")
                                  : info.param == 1 ? std::string("OwnThread")
                                                    : std::string("TwoThreads");
                         });

gw::Options with_io_threads(unsigned n) {
  gw::Options o;
  o.io_threads = n;
  return o;
}

TEST_P(TestGatewayStreams, SynThenIncomingConnectionThenDataBothWaysWithHalfClose) {
  GatewayWithTunnel g(with_io_threads(GetParam()));
  auto s = open_stream(g.client, g.public_port);
  EXPECT_EQ(s.stream_id, 2u);  // the gateway opens the even ids
  EXPECT_EQ(s.notice.stream_id, s.stream_id);
  EXPECT_EQ(s.notice.tunnel_id, *g.tunnel.tunnel_id);
  // The notice names the visitor's own socket address, so the port must equal the visitor's local
  // port.
  EXPECT_EQ(s.notice.remote_addr, "127.0.0.1:" + std::to_string(local_port(s.visitor.get())));

  const std::string request = "GET / HTTP/1.1\r\nHost: demo\r\n\r\n";
  send_all(s.visitor.get(), request);
  EXPECT_EQ(collect(g.client, s.stream_id, request.size()), request);

  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  g.client.send_frame(ov::Frame::data(s.stream_id, ov::Bytes::copy_from(response)));
  // FIN from the client: the visitor reads the answer, then the end...
  g.client.send_frame(ov::Frame::fin(s.stream_id));
  // read_to_end returns the data received together with whether the end came as EOF or as an
  // error.
  const auto got = read_to_end(s.visitor.get());
  EXPECT_EQ(got.data, response);
  EXPECT_TRUE(got.eof);
  // ...and can still send: a half close, not a close.
  send_all(s.visitor.get(), "after");
  EXPECT_EQ(collect(g.client, s.stream_id, 5), "after");
  ::shutdown(s.visitor.get(), SHUT_WR);
  const auto fin = g.client.frame_skipping_updates();
  EXPECT_EQ(fin.frame_type, ov::FrameType::Data);
  EXPECT_EQ(fin.flags, ov::FrameFlags::FIN);
  EXPECT_EQ(fin.stream_id, s.stream_id);
  // The stream counts as closed only once both directions have sent FIN.
  EXPECT_TRUE(g.gateway.wait_until([&] { return g.gateway.stats().streams_open == 0; }));

  auto next = open_stream(g.client, g.public_port);
  // Stream ids go up by 2, so the next stream gets id 4.
  EXPECT_EQ(next.stream_id, 4u);
  // send_frame returns before the gateway processes the SYN-ACK, so the count is polled rather
  // than read at once.
  EXPECT_TRUE(g.gateway.wait_until([&] { return g.gateway.stats().syn_acks_received == 2; }));
  const auto st = g.gateway.stats();
  // Two streams in total, one FIN each way on the first stream, and no protocol errors.
  EXPECT_EQ(st.streams_total, 2u);
  EXPECT_EQ(st.fins_received, 1u);
  EXPECT_EQ(st.fins_sent, 1u);
  EXPECT_EQ(st.protocol_errors, 0u);
}

TEST_P(TestGatewayStreams, ResetMapsToTcpResetBothWays) {
  GatewayWithTunnel g(with_io_threads(GetParam()));
  {
    // RST from the client resets the visitor's connection.
    auto s = open_stream(g.client, g.public_port);
    g.client.send_frame(ov::Frame::rst(s.stream_id));
    const auto end = read_to_end(s.visitor.get());
    // A reset reaches the visitor as ECONNRESET, not as EOF.
    EXPECT_EQ(end.error, ECONNRESET);
    EXPECT_FALSE(end.eof);
  }
  {
    // A visitor's reset becomes RST on the stream.
    auto s = open_stream(g.client, g.public_port);
    send_all(s.visitor.get(), "partial");
    EXPECT_EQ(collect(g.client, s.stream_id, 7), "partial");
    // reset_close closes the visitor's socket so the gateway sees a reset rather than an orderly
    // end.
    reset_close(s.visitor);
    const auto rst = g.client.frame_skipping_updates();
    EXPECT_EQ(rst.frame_type, ov::FrameType::Data);
    EXPECT_EQ(rst.flags, ov::FrameFlags::RST);
    EXPECT_EQ(rst.stream_id, s.stream_id);
  }
  EXPECT_TRUE(g.gateway.wait_until([&] { return g.gateway.stats().streams_open == 0; }));
  const auto st = g.gateway.stats();
  // One RST in each direction, one from each block above.
  EXPECT_EQ(st.rsts_received, 1u);
  EXPECT_EQ(st.rsts_sent, 1u);
}

TEST_P(TestGatewayStreams, UploadBeyondTheInitialWindowGetsWindowUpdates) {
  // The client sends 24 MiB as a sound peer: never more than its window. It
  // completes only if the gateway gives window back as the visitor reads.
  GatewayWithTunnel g(with_io_threads(GetParam()));
  auto s = open_stream(g.client, g.public_port);
  constexpr std::size_t kTotal = 24u * 1024 * 1024;
  constexpr std::size_t kChunk = 1024 * 1024;
  const std::string data = pattern(kTotal, 1);
  std::string received;
  // The visitor reads at the same time as the client sends. Without that reading the gateway would
  // grant no more window and the loop would stall.
  std::thread visitor([&] { received = read_some_until(s.visitor.get(), kTotal, 60s).data; });

  // window follows the client's view: each chunk sent subtracts 1 MiB and each WindowUpdate adds
  // its increment. Chunks are sent only while a whole one fits.
  std::int64_t window = gw::kInitialStreamWindow;
  std::uint64_t granted = 0;
  std::size_t sent = 0;
  bool only_updates = true;
  const auto deadline = Clock::now() + 60s;
  // The deadline bounds the loop if the gateway stops granting window.
  while (sent < kTotal && Clock::now() < deadline) {
    if (window >= static_cast<std::int64_t>(kChunk)) {
      // kTotal is exactly 24 chunks, so every piece is a full 1 MiB.
      const auto piece = std::string_view(data).substr(sent, kChunk);
      g.client.send_frame(ov::Frame::data(s.stream_id, ov::Bytes::copy_from(piece)));
      sent += kChunk;
      window -= static_cast<std::int64_t>(kChunk);
      continue;
    }
    // A timeout or any frame other than a WindowUpdate for this stream ends the loop as a failure.
    const auto f = g.client.next();
    if (!f || f->frame_type != ov::FrameType::WindowUpdate || f->stream_id != s.stream_id) {
      only_updates = false;
      break;
    }
    window += *f->window_increment();
    granted += *f->window_increment();
  }
  if (sent < kTotal) ::shutdown(s.visitor.get(), SHUT_RDWR);  // let the visitor thread end
  visitor.join();
  EXPECT_TRUE(only_updates);
  EXPECT_EQ(sent, kTotal);
  EXPECT_EQ(received.size(), kTotal);
  EXPECT_TRUE(received == data);
  // Every byte was sent within the window, so kTotal is at most the initial window plus granted,
  // which makes granted at least kTotal minus the initial window.
  EXPECT_GE(granted, kTotal - gw::kInitialStreamWindow);
  EXPECT_EQ(g.gateway.stats().flow_violations, 0u);
}

TEST_P(TestGatewayStreams, SendingBeyondTheWindowResetsTheStream) {
  GatewayWithTunnel g(with_io_threads(GetParam()));
  auto s = open_stream(g.client, g.public_port);
  // The visitor reads nothing, so little window comes back; 32 MiB sent
  // blindly must overrun it.
  const std::string chunk(1024 * 1024, 'x');
  // The 32 chunks go out without any window accounting.
  for (int i = 0; i < 32; ++i) g.client.send_frame(ov::Frame::data(s.stream_id, ov::Bytes::copy_from(chunk)));
  const auto rst = g.client.frame_skipping_updates();
  EXPECT_EQ(rst.flags, ov::FrameFlags::RST);
  EXPECT_EQ(rst.stream_id, s.stream_id);
  const auto st = g.gateway.stats();
  // Only one violation is counted. The message names stream 2 because this is the first stream the
  // gateway opened.
  EXPECT_EQ(st.flow_violations, 1u);
  EXPECT_NE(st.last_error.find("flow control window exceeded on stream 2"), std::string::npos);
  // After the stream reset, the visitor's connection is reset as well.
  EXPECT_EQ(read_to_end(s.visitor.get()).error, ECONNRESET);
}

TEST_P(TestGatewayStreams, DownloadIsNotLimitedByTheClientsWindow) {
  // The client never sends WindowUpdate: the gateway must keep sending past
  // 16 MiB, in frames the client accepts.
  GatewayWithTunnel g(with_io_threads(GetParam()));
  auto s = open_stream(g.client, g.public_port);
  constexpr std::size_t kTotal = 40u * 1024 * 1024;
  const std::string data = pattern(kTotal, 2);
  // The visitor writes everything and then closes its write side, which becomes the FIN that ends
  // the loop below. Exceptions are swallowed so the thread still ends if the socket gets shut
  // down.
  std::thread visitor([&] {
    try {
      send_all(s.visitor.get(), data);
      ::shutdown(s.visitor.get(), SHUT_WR);
    } catch (const std::exception&) {
    }
  });
  std::string got;
  got.reserve(kTotal);
  bool well_formed = true;
  while (true) {
    auto f = g.client.next(60s);
    // Every frame must be Data and within MAX_FRAME_PAYLOAD. A timeout or any other frame counts
    // as malformed.
    if (!f || f->frame_type != ov::FrameType::Data || f->payload.size() > ov::MAX_FRAME_PAYLOAD) {
      well_formed = false;
      break;
    }
    // The loop stops at the FIN frame, and that frame's payload is not appended.
    if (f->flags == ov::FrameFlags::FIN) break;
    got += f->payload.view();
  }
  if (!well_formed) ::shutdown(s.visitor.get(), SHUT_RDWR);
  visitor.join();
  EXPECT_TRUE(well_formed);
  EXPECT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == data);
  // The gateway's byte count must equal the payload delivered, 40 MiB.
  EXPECT_EQ(g.gateway.stats().bytes_to_client, kTotal);
}

TEST_P(TestGatewayStreams, BulkBothWaysWhileTheVisitorReadsOnlyAfterSending) {
  // The client's answer comes first and waits for room towards the visitor,
  // who reads nothing until it has sent its own 16 MiB: the visitor's socket
  // moves to an I/O thread, for the bulk it sends, while the answer's write
  // waits, and neither direction may wait for the other to get there. Every
  // byte arrives, in order. (The answer trickles in small frames, too slowly
  // to count as bulk, until the sockets' buffers towards the visitor are
  // full.)
  GatewayWithTunnel g(with_io_threads(GetParam()));
  auto s = open_stream(g.client, g.public_port);
  // kDown is 320 chunks of 15 KiB, 4800 KiB in all.
  constexpr std::size_t kChunk = 15 * 1024;
  constexpr std::size_t kDown = 320 * kChunk;
  constexpr std::size_t kUp = 16u * 1024 * 1024;
  const std::string up = pattern(kUp, 3);
  const std::string down = pattern(kDown, 4);
  // With a 3 ms pause after each of the 320 frames, the answer takes about a second to go out.
  for (std::size_t sent = 0; sent < kDown; sent += kChunk) {
    const auto piece = std::string_view(down).substr(sent, kChunk);
    g.client.send_frame(ov::Frame::data(s.stream_id, ov::Bytes::copy_from(piece)));
    std::this_thread::sleep_for(3ms);
  }
  // Waits until the gateway has taken every answer byte from the client before the visitor starts.
  EXPECT_TRUE(g.gateway.wait_until([&] { return g.gateway.stats().bytes_from_client == kDown; }));
  std::string received;
  // The visitor sends all 16 MiB before it reads anything, as the test's setup requires.
  std::thread visitor([&] {
    try {
      send_all(s.visitor.get(), up);
      received = read_some_until(s.visitor.get(), kDown, 60s).data;
    } catch (const std::exception&) {
    }
  });
  std::string got;
  try {
    // collect throws on an unexpected frame. Catching it lets the cleanup below still run.
    got = collect(g.client, s.stream_id, kUp);
  } catch (const std::exception&) {
  }
  if (got.size() < kUp) ::shutdown(s.visitor.get(), SHUT_RDWR);  // let the visitor thread end
  visitor.join();
  EXPECT_EQ(got.size(), kUp);
  EXPECT_TRUE(got == up);
  EXPECT_EQ(received.size(), kDown);
  EXPECT_TRUE(received == down);
  EXPECT_EQ(g.gateway.stats().flow_violations, 0u);
}

TEST_P(TestGatewayStreams, ClientEndingResetsItsVisitorsAndClosesItsTunnels) {
  GatewayWithTunnel g(with_io_threads(GetParam()));
  auto s = open_stream(g.client, g.public_port);
  // Resetting the client's socket drops its connection. The gateway must then reset the visitor
  // and close the tunnel.
  g.client.socket().reset();
  EXPECT_EQ(read_to_end(s.visitor.get()).error, ECONNRESET);
  EXPECT_TRUE(g.gateway.wait_until([&] {
    const auto st = g.gateway.stats();
    return st.clients_connected == 0 && st.streams_open == 0 && st.tunnels_open == 0;
  }));
  EXPECT_TRUE(g.gateway.tunnels().empty());
  // The tunnel's public port no longer accepts connections.
  EXPECT_THROW(connect_to(g.public_port), std::runtime_error);
  // clients() keeps the entry of a disconnected client, marked as not connected.
  EXPECT_FALSE(g.gateway.clients().at(0).connected);
}

// --- protocol faults from the client ------------------------------------------------

TEST(TestGatewayFaults, MalformedFrameEndsTheConnectionWithGoAway) {
  gw::TestGateway gateway;
  RawClient client(gateway.listen_endpoint().port);
  client.authenticate();
  // The bytes are written directly, bypassing Frame::encode, so the gateway's decoder gets a
  // header it must refuse.
  client.send_raw(std::string("\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12));  // version 2
  const auto goaway = client.frame();
  EXPECT_EQ(goaway.frame_type, ov::FrameType::GoAway);
  // The GoAway arrives before the connection closes.
  EXPECT_EQ(goaway.go_away_reason(), "protocol error");
  EXPECT_TRUE(client.wait_closed());
  // Closing the client's side lets the gateway see the connection gone, so the client count
  // reaches 0.
  client.socket().reset();
  EXPECT_TRUE(gateway.wait_until([&] { return gateway.stats().clients_connected == 0; }));
  const auto st = gateway.stats();
  EXPECT_EQ(st.protocol_errors, 1u);
  // The message names client 1, the first and only client of this gateway.
  EXPECT_EQ(st.last_error, "client 1: invalid frame version: 2");
}

TEST(TestGatewayFaults, StreamOpenedByTheClientIsRefusedAndBadControlSkipped) {
  GatewayWithTunnel g;
  // Odd stream id 1 is opened by the client, and the gateway refuses it with RST on that id.
  g.client.send_frame(ov::Frame::syn(1));
  const auto rst = g.client.frame();
  EXPECT_EQ(rst.flags, ov::FrameFlags::RST);
  EXPECT_EQ(rst.stream_id, 1u);
  // A Control frame whose payload is not valid JSON.
  g.client.send_frame(ov::Frame(ov::FrameType::Control, {}, 0, ov::Bytes::copy_from("{not json")));
  // The session goes on.
  g.client.send_frame(ov::Frame::ping(5));
  EXPECT_EQ(g.client.frame().ping_id(), 5u);
  const auto st = g.gateway.stats();
  EXPECT_EQ(st.control_invalid, 1u);
  // Both the refused SYN and the invalid control message count as protocol errors.
  EXPECT_EQ(st.protocol_errors, 2u);
}

// --- admin commands -------------------------------------------------------------


TEST(TestGatewayAdmin, CommandsOverTheAdminPort) {
  gw::Options o;
  // Port 0 has the system pick a free port, which is then read back through admin_endpoint().
  o.admin = "127.0.0.1:0";
  GatewayWithTunnel g(o);
  AdminLine admin(g.gateway.admin_endpoint()->port);

  // ping: the client sees a Ping and answers it.
  std::string reply;
  // admin("ping") blocks until the client answers, so it runs on another thread while this thread
  // reads the Ping and sends the pong.
  std::thread t([&] { reply = admin("ping"); });
  const auto ping = g.client.frame();
  EXPECT_EQ(ping.frame_type, ov::FrameType::Ping);
  EXPECT_TRUE(ping.flags.empty());
  g.client.send_frame(ov::Frame::pong(*ping.ping_id()));
  t.join();
  // rfind with position 0 returning 0 means the reply starts with that prefix.
  EXPECT_EQ(reply.rfind("ok pong id=" + std::to_string(*ping.ping_id()) + " rtt_us=", 0), 0u) << reply;
  // Unanswered: a timeout.
  EXPECT_EQ(admin("ping 100"), "error timeout");
  // The unanswered Ping is still read here so it cannot get in the way of later frames.
  EXPECT_EQ(g.client.frame().frame_type, ov::FrameType::Ping);

  EXPECT_EQ(admin("goaway maintenance window"), "ok");
  const auto goaway = g.client.frame();
  EXPECT_EQ(goaway.frame_type, ov::FrameType::GoAway);
  EXPECT_EQ(goaway.go_away_reason(), "maintenance window");
  // No stream has been opened yet, so the last stream id is 0.
  EXPECT_EQ(goaway.go_away_last_stream_id(), 0u);

  // The JSON text is sent as a control message and decoded by the client like any other.
  EXPECT_EQ(admin("control {\"type\":\"usage_update\",\"requests_count\":1,\"bytes_in\":2,\"bytes_out\":3}"), "ok");
  const auto usage = g.client.control();
  EXPECT_EQ(usage, ov::ControlMessage(ov::UsageUpdate{1, 2, 3}));

  // inject: these exact bytes, a pong for id 7 as the client would decode it.
  EXPECT_EQ(admin("inject 01 02 00 10 00000000 00000004 00000007"), "ok 16 bytes");
  const auto injected = g.client.frame();
  EXPECT_EQ(injected.frame_type, ov::FrameType::Ping);
  EXPECT_EQ(injected.flags, ov::FrameFlags::PONG);
  EXPECT_EQ(injected.ping_id(), 7u);
  // A non-hex byte is rejected with the usage line.
  EXPECT_EQ(admin("inject 0g"), "error usage: inject <hex bytes>");

  // The checks below show the fields this command sets: stream 6, flags SYN and FIN, and payload
  // bytes ab cd.
  EXPECT_EQ(admin("frame 0 0x05 6 abcd"), "ok");
  const auto raw = g.client.frame();
  EXPECT_EQ(raw.stream_id, 6u);
  EXPECT_EQ(raw.flags, ov::FrameFlags::SYN | ov::FrameFlags::FIN);
  EXPECT_EQ(raw.payload.view(), "\xab\xcd");

  // stall: the client's ping stays unanswered until reading resumes.
  EXPECT_EQ(admin("stall on"), "ok");
  g.client.send_frame(ov::Frame::ping(31));
  // While stalled, the gateway reads nothing, so no pong arrives within 300 ms.
  EXPECT_FALSE(g.client.next(300ms).has_value());
  EXPECT_EQ(admin("stall off"), "ok");
  EXPECT_EQ(g.client.frame().ping_id(), 31u);

  // substr(3) drops the reply's "ok " prefix before the JSON is parsed.
  const auto stats = nlohmann::json::parse(admin("stats").substr(3));
  EXPECT_EQ(stats["clients_connected"], 1);
  EXPECT_EQ(stats["tunnels_open"], 1);
  // The gateway sent two Pings, both from the admin, and the client answered only the first. The
  // injected pong went to the client, so the gateway never counted it.
  EXPECT_EQ(stats["pings_sent"], 2);
  EXPECT_EQ(stats["pongs_received"], 1);
  EXPECT_EQ(stats["pings_answered"], 1);
  const auto tunnels = nlohmann::json::parse(admin("tunnels").substr(3));
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0]["subdomain"], "demo");
  EXPECT_EQ(tunnels[0]["public"], "127.0.0.1:" + std::to_string(g.public_port));
  // With one tunnel open, waiting for the first one returns it, and waiting for a second one times
  // out.
  const auto waited = nlohmann::json::parse(admin("wait-tunnel 1 1000").substr(3));
  EXPECT_EQ(waited["tunnel_id"], *g.tunnel.tunnel_id);
  EXPECT_EQ(admin("wait-tunnel 2 50"), "error timeout");

  // tunnel-closed: the notice, and the public port is gone.
  EXPECT_EQ(admin("tunnel-closed " + *g.tunnel.tunnel_id + " quota exceeded"), "ok");
  const auto closed = g.client.control();
  EXPECT_EQ(closed, ov::ControlMessage(ov::TunnelClosed{*g.tunnel.tunnel_id, "quota exceeded"}));
  // After the notice, the public port refuses connections.
  EXPECT_THROW(connect_to(g.public_port), std::runtime_error);

  EXPECT_EQ(admin("frobnicate"), "error unknown command: frobnicate (try help)");
  const auto help = admin("help");
  EXPECT_EQ(help.rfind("ok commands: ping, goaway, tunnel-closed,", 0), 0u) << help;
  EXPECT_EQ(admin("close"), "ok");
  EXPECT_TRUE(g.client.wait_closed());
  EXPECT_EQ(g.client.error(), 0);  // an orderly close
  // After close, no client is left for commands that need one.
  EXPECT_EQ(admin("goaway"), "error no client connected");
}

TEST(TestGatewayAdmin, ResetAndMalformedFramesThroughTheClassApi) {
  GatewayWithTunnel g;
  // A frame of type 5 is what the client's decoder must refuse.
  EXPECT_TRUE(g.gateway.inject_frame(1, 5, 0, 0, ""));
  // The client's decoder throws ProtocolError on the injected frame.
  EXPECT_THROW(g.client.frame(), ov::ProtocolError);

  RawClient second(g.gateway.listen_endpoint().port);
  second.authenticate();
  EXPECT_TRUE(g.gateway.go_away("bye", 0));  // acts on the newest client
  EXPECT_EQ(second.frame().go_away_reason(), "bye");
  // Like go_away, this goes to the newest client.
  EXPECT_TRUE(g.gateway.send_control_text(R"({"type":"error","code":"x","message":"y"})"));
  EXPECT_EQ(second.control(), ov::ControlMessage(ov::Error{"x", "y"}));
  // "*" closes every tunnel of that client only.
  const auto two = second.request_tunnel("two");
  EXPECT_TRUE(g.gateway.tunnel_closed("*", "server restart"));
  // Only the second client gets a notice. The first client's tunnel, demo, stays open.
  EXPECT_EQ(second.control(), ov::ControlMessage(ov::TunnelClosed{*two.tunnel_id, "server restart"}));
  const auto open_tunnels = g.gateway.tunnels();
  ASSERT_EQ(open_tunnels.size(), 1u);
  EXPECT_EQ(open_tunnels[0].subdomain, "demo");
  // The newest client is reset, so second sees ECONNRESET rather than an orderly close.
  EXPECT_TRUE(g.gateway.reset_client());
  EXPECT_TRUE(second.wait_closed());
  EXPECT_EQ(second.error(), ECONNRESET);
  // command() takes the same text commands as the admin port and gives the same replies.
  EXPECT_EQ(g.gateway.command("stall maybe"), "error usage: stall on|off");
}

// --- the executable ----------------------------------------------------------------

namespace {

vxtest::RunOptions gateway_args(std::vector<std::string> args) {
  vxtest::RunOptions o;
  o.args = std::move(args);
  // kGuard is truncated to whole seconds for the process timeout.
  o.timeout = std::chrono::duration_cast<std::chrono::seconds>(kGuard);
  return o;
}

// The complete lines of `out`, each parsed as JSON.
std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::string_view rest = out;
  // Only lines that end in a newline are parsed, so a partly written last line is ignored. A line
  // that is not JSON throws.
  for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
    lines.push_back(nlohmann::json::parse(rest.substr(0, nl)));
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

std::uint16_t port_of(const std::string& hostport) {
  // The port is the text after the last colon. stoi throws if that text is not a number.
  return static_cast<std::uint16_t>(std::stoi(hostport.substr(hostport.rfind(':') + 1)));
}

}  // namespace

TEST(TestGatewayProgram, HelpAndBadOptions) {
  const auto help = vxtest::run_process(VX_TEST_GATEWAY_EXE, gateway_args({"--help"}));
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--listen"), std::string::npos);
  EXPECT_NE(help.out.find("tunnel-closed"), std::string::npos);
  EXPECT_NE(help.out.find("tunnel-policy [POLICY]"), std::string::npos);

  // An unknown option exits with 2.
  EXPECT_EQ(vxtest::run_process(VX_TEST_GATEWAY_EXE, gateway_args({"--no-such-option"})).exit_code, 2);
  EXPECT_EQ(vxtest::run_process(VX_TEST_GATEWAY_EXE, gateway_args({"--admin", "0.0.0.0:0", "-q"})).exit_code, 1);
}

TEST(TestGatewayProgram, PrintsItsPortsAndTunnelsAndStopsOnShutdown) {
  // Steps taken as the program's output comes: its ports, then a client with
  // a tunnel, then the tunnel's event, a visitor on the port it names and the
  // admin command "shutdown".
  std::optional<RawClient> client;
  ov::TunnelResponse tunnel;
  std::optional<ov::Frame> syn;
  std::string shutdown_reply;
  // Each time the callback runs it re-parses the whole output seen so far, which is why lines[0]
  // is always the ports line.
  const auto run = vxtest::run_interactive(
      VX_TEST_GATEWAY_EXE, gateway_args({"--listen", "127.0.0.1:0", "--admin", "127.0.0.1:0", "-q"}),
      [&](const std::string& out) -> std::optional<std::string> {
        try {
          const auto lines = json_lines(out);
          // Once shutdown_reply is set, whether to "ok" or to "failed", later output is ignored.
          if (lines.empty() || !shutdown_reply.empty()) return std::nullopt;
          if (!client) {
            // The first line names the listen port. The client connects there, authenticates and
            // requests the subdomain shown.
            client.emplace(port_of(lines[0]["listen"]));
            client->authenticate();
            tunnel = client->request_tunnel("shown");
            return std::nullopt;
          }
          // Nothing more happens until the newest line is the tunnel_created event.
          if (lines.back().value("event", "") != "tunnel_created") return std::nullopt;
          Fd visitor = connect_to(port_of(lines.back()["public"]));
          // The visitor's connection should bring a SYN to the client, which shows that the port
          // named in the event belongs to this tunnel. The visitor socket closes at the end of
          // this scope.
          syn = client->next();
          AdminLine admin(port_of(lines[0]["admin"]));
          // The admin command shutdown should stop the program with exit code 0.
          shutdown_reply = admin("shutdown");
          return std::nullopt;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          shutdown_reply = "failed";
          return "\x04sigint";  // the program stops on SIGINT
        }
      });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(shutdown_reply, "ok");
  const auto lines = json_lines(run.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].contains("listen") && lines[0].contains("admin"));
  const auto created = std::find_if(lines.begin(), lines.end(),
                                    [](const auto& j) { return j.value("event", "") == "tunnel_created"; });
  ASSERT_NE(created, lines.end());
  // value_or gives "?" so that a missing tunnel id fails the comparison instead of throwing.
  EXPECT_EQ((*created)["tunnel_id"], tunnel.tunnel_id.value_or("?"));
  EXPECT_EQ((*created)["subdomain"], "shown");
  // The public port printed is the tunnel's.
  ASSERT_TRUE(syn.has_value());
  EXPECT_EQ(syn->flags, ov::FrameFlags::SYN);
}
