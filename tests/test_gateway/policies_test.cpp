// The test gateway's run-time answer policies, announcement policies and its
// record of what the client sent, against the raw-frame client.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/test_gateway/raw_client.hpp"

using namespace gwtest;
using Policy = gw::AnswerPolicy;

namespace {

// What a test expects of the gateway's answer to one request.
struct Expect {
  std::optional<std::string> payload;     // the answer's exact payload
  std::optional<bool> success;            // the answer read as a response; nullopt: no answer at all
  std::optional<std::string> error;       // its error, when success is false
  bool stays_open = true;                 // the connection goes on after the answer
  std::chrono::milliseconds at_least{0};  // the answer comes no sooner

  // Sets only success and error, so any payload is accepted and the connection must stay open.
  static Expect answer(bool success, std::optional<std::string> error = std::nullopt) {
    Expect e;
    e.success = success;
    e.error = std::move(error);
    return e;
  }
  static Expect verbatim(std::string payload, bool success) {
    Expect e = answer(success);
    e.payload = std::move(payload);
    return e;
  }
  // success stays nullopt, which check_answer treats as expecting no frame at all and a closed
  // connection.
  static Expect no_answer() {
    Expect e;
    e.stays_open = false;
    return e;
  }
  Expect closing() const {
    Expect e = *this;
    e.stays_open = false;
    return e;
  }
  Expect no_sooner_than(std::chrono::milliseconds d) const {
    Expect e = *this;
    e.at_least = d;
    return e;
  }
};

// Reads the answer to a request sent at `sent` and checks it against `e`;
// returns the answer's frame (nullopt when none came).
template <typename Response>
std::optional<ov::Frame> check_answer(RawClient& client, const Expect& e, Clock::time_point sent) {
  auto f = client.next();
  // This tests whether success has a value, not whether it is true. Expect::answer(false) still
  // expects an answer frame and goes on below.
  if (!e.success) {
    EXPECT_FALSE(f.has_value()) << "an answer came: " << (f ? std::string(f->payload.view()) : "");
    EXPECT_TRUE(client.wait_closed());
    return f;
  }
  if (!f) {
    ADD_FAILURE() << "no answer";
    return f;
  }
  // The elapsed time is measured from when the request was sent, so a delayed policy must not
  // answer early.
  EXPECT_GE(Clock::now() - sent, e.at_least);
  EXPECT_EQ(f->frame_type, ov::FrameType::Control);
  if (e.payload) {
    EXPECT_EQ(f->payload.view(), *e.payload);
  }
  // A payload that is not a control message throws ProtocolError. That is accepted only when the
  // test expects an exact payload, as with "not json".
  try {
    const auto m = ov::ControlMessage::from_frame(*f);
    const auto* r = m.get_if<Response>();
    EXPECT_TRUE(r != nullptr) << m.diagnostic();
    if (r) {
      EXPECT_EQ(r->success, *e.success);
      if (!*e.success) {
        EXPECT_EQ(r->error, e.error);
      }
    }
  } catch (const ov::ProtocolError&) {
    EXPECT_TRUE(e.payload.has_value()) << "the answer does not read as a message";
  }
  // A ping answered with the same id (9) shows that the gateway kept serving the connection after
  // its answer.
  if (e.stays_open) {
    client.send_frame(ov::Frame::ping(9));
    const auto pong = client.next();
    EXPECT_TRUE(pong && pong->ping_id() == 9u);
  } else {
    EXPECT_TRUE(client.wait_closed());
  }
  return f;
}

}  // namespace

// --- answers to AuthRequest -----------------------------------------------------

TEST(TestGatewayPolicies, AuthRequestAnswers) {
  // A success answer whose user_id holds a terminal escape, which the gateway's own answers never
  // carry.
  const std::string hostile_ok =
      R"({"type":"auth_response","success":true,"user_id":"\u001b[31mroot","tier":null,"error":null})";
  struct Case {
    const char* name;
    Policy policy;
    Expect expect;
    bool authenticated;
  };
  const std::vector<Case> cases = {
      {"auto", Policy::automatic(), Expect::answer(true), true},
      {"reject with a text", Policy::reject("account suspended"),
       Expect::answer(false, "account suspended").closing(), false},
      {"reject without a text", Policy::reject(std::nullopt),
       Expect::answer(false).closing(), false},
      {"verbatim success with hostile texts", Policy::reply(hostile_ok),
       Expect::verbatim(hostile_ok, true), true},
      {"verbatim text that is no message", Policy::reply("not json"),
       Expect::verbatim("not json", false).closing(), false},
      {"close", Policy::close(), Expect::no_answer(), false},
      {"delay", Policy::delayed(150ms), Expect::answer(true).no_sooner_than(150ms), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh gateway for each case, so clients().at(0) is this case's only client.
    gw::TestGateway gateway;
    gateway.set_auth_policy(c.policy);
    RawClient client(gateway.listen_endpoint().port);
    const auto sent = Clock::now();
    client.send(ov::AuthRequest{"vrex_key", "0.1.14", std::nullopt});
    check_answer<ov::AuthResponse>(client, c.expect, sent);
    // Only answers read as a success leave the client authenticated. The closed connection of
    // "close" counts as not authenticated.
    EXPECT_EQ(gateway.clients().at(0).authenticated, c.authenticated);
  }
}

// --- answers to TunnelRequest ---------------------------------------------------

TEST(TestGatewayPolicies, TunnelRequestAnswers) {
  // Texts the gateway's own answers never carry; with "reply" the gateway
  // still opens a public port under the id the text names.
  const std::string hostile_ok =
      R"j({"type":"tunnel_response","success":true,"tunnel_id":"../t\u0007","url":"javascript:alert(1)",)j"
      R"j("subdomain":"a b\u001b[2J"})j";
  // A success with no tunnel_id still makes a tunnel; its id is the empty string, as the case
  // below expects.
  const std::string no_id_ok = R"({"type":"tunnel_response","success":true})";
  // Ends partway through the JSON, so it cannot be read as a message and the case expects success
  // false.
  const std::string cut_short = R"({"type":"tunnel_response","succ)";
  struct Case {
    const char* name;
    Policy policy;
    Expect expect;
    std::optional<std::string> tunnel;  // the id of the tunnel made, if one is
    std::string subdomain, url;         // its record's texts (when made by a reply)
  };
  // open_tunnel false sends the same verbatim answer but opens no public port, so the gateway's
  // tunnel list stays empty.
  auto reply_only = Policy::reply(hostile_ok);
  reply_only.open_tunnel = false;
  const std::vector<Case> cases = {
      {"auto", Policy::automatic(), Expect::answer(true), "tun-1", "", ""},
      {"reject with a text", Policy::reject("no tunnels left"), Expect::answer(false, "no tunnels left"),
       std::nullopt, "", ""},
      {"reject without a text", Policy::reject(std::nullopt), Expect::answer(false),
       std::nullopt, "", ""},
      {"verbatim success with hostile texts", Policy::reply(hostile_ok), Expect::verbatim(hostile_ok, true),
       "../t\a", "a b\x1b[2J", "javascript:alert(1)"},
      {"verbatim success without texts", Policy::reply(no_id_ok), Expect::verbatim(no_id_ok, true), "", "",
       ""},
      {"verbatim success, no tunnel made", reply_only, Expect::verbatim(hostile_ok, true), std::nullopt, "",
       ""},
      {"verbatim text cut short", Policy::reply(cut_short), Expect::verbatim(cut_short, false),
       std::nullopt, "", ""},
      {"close", Policy::close(), Expect::no_answer(), std::nullopt, "", ""},
      {"delay", Policy::delayed(150ms), Expect::answer(true).no_sooner_than(150ms), "tun-1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw::TestGateway gateway;
    RawClient client(gateway.listen_endpoint().port);
    // Authenticates under the default policy first; the tunnel policy under test is set only
    // afterwards.
    client.authenticate();
    gateway.set_tunnel_policy(c.policy);
    const auto sent = Clock::now();
    client.send(ov::TunnelRequest{"wanted", "http", 8080});
    check_answer<ov::TunnelResponse>(client, c.expect, sent);
    const auto tunnels = gateway.tunnels();
    if (!c.tunnel) {
      EXPECT_TRUE(tunnels.empty());
      continue;
    }
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].tunnel_id, *c.tunnel);
    // Only a reply policy takes the subdomain and url from its text. The auto cases leave the
    // expected texts empty and skip this check.
    if (c.policy.kind == Policy::Kind::Reply) {
      EXPECT_EQ(tunnels[0].subdomain, c.subdomain);
      EXPECT_EQ(tunnels[0].url, c.url);
    }
    // Its public port works, and its streams are announced under that id.
    const auto s = open_stream(client, tunnels[0].public_endpoint.port);
    EXPECT_EQ(s.notice.tunnel_id, *c.tunnel);
  }
}

TEST(TestGatewayPolicies, VerbatimTunnelIdsAndTheGatewaysOwnNeverClash) {
  gw::TestGateway gateway;
  RawClient client(gateway.listen_endpoint().port);
  client.authenticate();
  // Sets the policy, sends one request and reads the next control message, which must be a
  // TunnelResponse since it is dereferenced without a check.
  const auto request = [&](const Policy& p) {
    gateway.set_tunnel_policy(p);
    client.send(ov::TunnelRequest{std::nullopt, "http", 8080});
    const auto m = client.control();
    return *m.get_if<ov::TunnelResponse>();
  };
  const std::string takes_tun_1 = R"({"type":"tunnel_response","success":true,"tunnel_id":"tun-1"})";
  // The verbatim reply claims tun-1, so the automatic answer that follows has to skip it.
  EXPECT_EQ(request(Policy::reply(takes_tun_1)).tunnel_id, "tun-1");
  // The gateway's own next id would have been tun-1.
  EXPECT_EQ(request(Policy::automatic()).tunnel_id, "tun-2");
  // A verbatim reply naming an open tunnel opens no second port for it.
  const std::string names_tun_2 = R"({"type":"tunnel_response","success":true,"tunnel_id":"tun-2"})";
  EXPECT_EQ(request(Policy::reply(names_tun_2)).tunnel_id, "tun-2");
  const auto tunnels = gateway.tunnels();
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0].tunnel_id, "tun-1");
  EXPECT_EQ(tunnels[1].tunnel_id, "tun-2");
  // The reply naming tun-2 reused the open tunnel instead of adding a third, and the two tunnels
  // keep different public ports.
  EXPECT_NE(tunnels[0].public_endpoint.port, tunnels[1].public_endpoint.port);
}

TEST(TestGatewayPolicies, HeldRequestsWaitForReleaseAndDieWithTheirConnection) {
  gw::TestGateway gateway;
  gateway.set_tunnel_policy(Policy::hold());
  RawClient client(gateway.listen_endpoint().port);
  client.authenticate();
  client.send(ov::TunnelRequest{"one", "http", 8080});
  client.send(ov::TunnelRequest{"two", "http", 8081});
  // Waits until both requests are held before probing, so the ping below is not a race with their
  // arrival.
  ASSERT_TRUE(gateway.wait_until([&] { return gateway.stats().requests_held == 2; }));
  // Nothing was answered: a ping's pong is the first frame back.
  client.send_frame(ov::Frame::ping(1));
  EXPECT_EQ(client.frame().ping_id(), 1u);

  // Released one at a time by the policy in force then; a policy for one
  // request goes back to auto after it.
  gateway.set_tunnel_policy(Policy::reject("later").just_once());
  EXPECT_EQ(gateway.release_tunnel(1), 1u);
  EXPECT_EQ(client.control(), ov::ControlMessage(ov::TunnelResponse{false, std::nullopt, std::nullopt,
                                                                    std::nullopt, "later"}));
  // The one-shot policy was used up and the policy went back to auto, so the remaining request
  // gets a success answer.
  EXPECT_EQ(gateway.release_tunnel(), 1u);
  const auto answer = client.control();
  const auto* made = answer.get_if<ov::TunnelResponse>();
  ASSERT_TRUE(made && made->success);
  // "two" is the subdomain the second request asked for, so that answer belongs to it.
  EXPECT_EQ(made->subdomain, "two");
  EXPECT_EQ(gateway.stats().requests_held, 0u);
  EXPECT_EQ(gateway.release_tunnel(), 0u);

  // Released while the policy still holds: answered as auto.
  gateway.set_auth_policy(Policy::hold());
  RawClient second(gateway.listen_endpoint().port);
  second.send(ov::AuthRequest{"vrex_key", "0.1.14", std::nullopt});
  ASSERT_TRUE(gateway.wait_until([&] { return gateway.stats().requests_held == 1; }));
  EXPECT_EQ(gateway.release_auth(), 1u);
  const auto auth_answer = second.control();
  const auto* auth = auth_answer.get_if<ov::AuthResponse>();
  EXPECT_TRUE(auth && auth->success);

  // A held request of a connection that ends is dropped with it.
  RawClient third(gateway.listen_endpoint().port);
  third.send(ov::AuthRequest{"vrex_key", "0.1.14", std::nullopt});
  ASSERT_TRUE(gateway.wait_until([&] { return gateway.stats().requests_held == 1; }));
  // Resetting the socket ends the connection, and the gateway drops the request it was holding for
  // it.
  third.socket().reset();
  EXPECT_TRUE(gateway.wait_until([&] { return gateway.stats().requests_held == 0; }));
  EXPECT_EQ(gateway.release_auth(), 0u);
}

// --- when IncomingConnection goes out -------------------------------------------

TEST(TestGatewayPolicies, AnnouncementBeforeAfterLaterNeverOrNamingAnotherTunnel) {
  using A = gw::AnnouncePolicy;
  struct Case {
    const char* name;
    A policy;
    // The frames the client sees for one visitor: S the SYN, I the notice,
    // P the pong of a ping the client sends as soon as it has the SYN.
    std::string sequence;
    // The sequence lists frames in the order they arrive. Frames matching none of the three kinds
    // are not recorded.
    std::string named;  // the tunnel id the notice names; empty: the stream's own
  };
  const std::vector<Case> cases = {
      {"after the SYN", A::after_syn(), "SI", ""},
      {"before the SYN", A::before_syn(), "IS", ""},
      {"400 ms after the SYN", A::delayed(400ms), "SPI", ""},
      {"never", A::never(), "SP", ""},
      {"naming another tunnel", A::after_syn().naming("tun-other"), "SI", "tun-other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayWithTunnel g;
    g.gateway.set_announce_policy(c.policy);
    // The gateway's delay starts once it has queued the SYN, which is after the
    // visitor connects but may be a little before the SYN reaches us.
    const Clock::time_point connected_at = Clock::now();
    Fd visitor = connect_to(g.public_port);
    std::string seen;
    Clock::time_point notice_at;
    std::optional<ov::IncomingConnection> notice;
    std::uint32_t sid = 0;
    while (seen.size() < c.sequence.size()) {
      auto f = g.client.next();
      ASSERT_TRUE(f.has_value()) << "after " << seen;
      if (f->frame_type == ov::FrameType::Data && f->flags == ov::FrameFlags::SYN) {
        seen += 'S';
        sid = f->stream_id;
        // The ping is sent only in cases that expect a P. Its pong arriving before the notice
        // shows the notice was held back.
        if (c.sequence.find('P') != std::string::npos) g.client.send_frame(ov::Frame::ping(3));
      } else if (f->frame_type == ov::FrameType::Ping && f->has(ov::FrameFlags::PONG)) {
        seen += 'P';
      } else if (f->frame_type == ov::FrameType::Control) {
        const auto m = ov::ControlMessage::from_frame(*f);
        ASSERT_TRUE(m.is<ov::IncomingConnection>()) << m.diagnostic();
        seen += 'I';
        notice_at = Clock::now();
        notice = *m.get_if<ov::IncomingConnection>();
      }
    }
    EXPECT_EQ(seen, c.sequence);
    // For never, a further 200 ms without any frame confirms that no notice arrives late.
    if (c.sequence == "SP") {
      EXPECT_FALSE(g.client.next(200ms).has_value());
    }
    if (!notice) continue;
    EXPECT_EQ(notice->stream_id, sid);
    EXPECT_EQ(notice->tunnel_id, c.named.empty() ? *g.tunnel.tunnel_id : c.named);
    if (c.policy.when == A::When::Delayed) {
      // Only the delayed policy carries a delay worth checking against the measured time.
      EXPECT_GE(notice_at - connected_at, c.policy.delay);
    }
  }
}

TEST(TestGatewayPolicies, AnnouncementPolicyForOneStreamOnly) {
  GatewayWithTunnel g;
  g.gateway.set_announce_policy(gw::AnnouncePolicy::before_syn().just_once());
  Fd first = connect_to(g.public_port);
  // The one-shot before policy sends the first stream's notice ahead of its SYN.
  EXPECT_EQ(g.client.frame().frame_type, ov::FrameType::Control);
  EXPECT_EQ(g.client.frame().flags, ov::FrameFlags::SYN);
  Fd second = connect_to(g.public_port);
  // For the second stream the policy is back to after: SYN first, then the notice.
  EXPECT_EQ(g.client.frame().flags, ov::FrameFlags::SYN);
  EXPECT_TRUE(g.client.control().is<ov::IncomingConnection>());
  // The admin command reports the policy now in force, which the single use has turned back to
  // after.
  EXPECT_EQ(g.gateway.command("announce"), "ok after");
}

// --- what the client sent -------------------------------------------------------

TEST(TestGatewayPolicies, ReceivedHoldsControlTextsAndEachStreamsFlags) {
  GatewayWithTunnel g;
  const std::string tid = *g.tunnel.tunnel_id;
  auto a = open_stream(g.client, g.public_port);  // answered SYN|ACK
  g.client.send_frame(ov::Frame::data(a.stream_id, ov::Bytes::copy_from("hello")));
  g.client.send_frame(ov::Frame::fin(a.stream_id));
  auto b = open_stream(g.client, g.public_port);
  g.client.send_frame(ov::Frame::rst(b.stream_id));
  // Stream 1 was never opened by the gateway, so it answers RST. The SYN is still recorded, with
  // an empty tunnel id.
  g.client.send_frame(ov::Frame::syn(1));  // a stream the gateway never opened
  EXPECT_EQ(g.client.frame().flags, ov::FrameFlags::RST);

  const auto r = g.gateway.received();
  ASSERT_EQ(r.control.size(), 2u);
  // The API key is stored masked as "***"; the other fields are kept as the client sent them.
  EXPECT_EQ(r.control[0], R"({"type":"auth_request","api_key":"***","client_version":"0.1.14",)"
                          R"("compression":["gzip"]})");
  EXPECT_EQ(r.control[1], R"({"type":"tunnel_request","subdomain":"demo","protocol":"http","local_port":8080})");
  ASSERT_EQ(r.streams.size(), 3u);
  const auto check = [&](const gw::StreamRecord& s, std::uint32_t sid, const std::string& tunnel,
                         const std::vector<std::string>& flags, std::uint64_t bytes) {
    EXPECT_EQ(s.stream_id, sid);
    EXPECT_EQ(s.tunnel_id, tunnel);
    EXPECT_EQ(s.client_id, 1u);
    EXPECT_EQ(s.flags, flags);
    EXPECT_EQ(s.bytes, bytes);
  };
  // The 5 counted bytes are those of "hello"; FIN and RST frames add no bytes.
  check(r.streams[0], a.stream_id, tid, {"SYN|ACK", "FIN"}, 5);
  check(r.streams[1], b.stream_id, tid, {"SYN|ACK", "RST"}, 0);
  check(r.streams[2], 1, "", {"SYN"}, 0);

  // With 1, received returns only the last entry of each list: the tunnel request and stream 1.
  const auto last = g.gateway.received(1);
  EXPECT_EQ(last.control, std::vector<std::string>{r.control[1]});
  ASSERT_EQ(last.streams.size(), 1u);
  EXPECT_EQ(last.streams[0].stream_id, 1u);
  // The admin form: "ok N", then one JSON line each.
  EXPECT_EQ(g.gateway.command("received 1"),
            "ok 2\n" + r.control[1] + "\n" + R"({"stream":1,"tunnel_id":"","client":1,"flags":["SYN"],"bytes":0})");
  EXPECT_EQ(g.gateway.command("received 0"), "ok 0");
}

// --- the admin commands -----------------------------------------------------------

TEST(TestGatewayPolicies, AdminCommandsSetShowAndRefuse) {
  // reject_tunnel starts the gateway with a reject tunnel policy carrying that text, as its first
  // tunnel-policy reply shows.
  gw::Options o;
  o.reject_tunnel = "from the command line";
  gw::TestGateway gateway(o);
  // Each command is paired with its exact reply. The "two  words" case shows that the reject text
  // loses its leading and trailing spaces but keeps the double space inside.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"auth-policy", "ok auto"},
      {"tunnel-policy", "ok reject from the command line"},
      {"auth-policy once reject  two  words ", "ok"},
      {"auth-policy", "ok once reject two  words"},
      {"auth-policy delay 250", "ok"},
      {"auth-policy", "ok delay 250"},
      {"tunnel-policy reply {\"type\":\"tunnel_response\",\"success\":true}", "ok"},
      {"tunnel-policy", "ok reply {\"type\":\"tunnel_response\",\"success\":true}"},
      {"tunnel-policy reply-only x", "ok"},
      {"tunnel-policy", "ok reply-only x"},
      {"tunnel-policy reject", "ok"},
      {"tunnel-policy", "ok reject"},
      {"announce once delay 30 tunnel tun 9", "ok"},
      {"announce", "ok once delay 30 tunnel tun 9"},
      {"announce never", "ok"},
      {"announce", "ok never"},
      {"auth-policy delay soon", "error usage: auth-policy [once] auto|hold|delay <ms>|reject [text]|close|reply <json>"},
      {"auth-policy hold now", "error usage: auth-policy [once] auto|hold|delay <ms>|reject [text]|close|reply <json>"},
      {"tunnel-policy sometimes", "error usage: tunnel-policy [once] auto|hold|delay <ms>|reject [text]|close|reply <json>"},
      {"announce delay", "error usage: announce [once] before|after|delay <ms>|never [tunnel <id>]"},
      {"announce after tunnel", "error usage: announce [once] before|after|delay <ms>|never [tunnel <id>]"},
      {"announce after later", "error usage: announce [once] before|after|delay <ms>|never [tunnel <id>]"},
      {"release both", "error usage: release auth|tunnel [n]"},
      {"release tunnel x", "error usage: release auth|tunnel [n]"},
      {"release tunnel", "ok 0"},
      {"received x", "error usage: received [n]"},
      {"received", "ok 0"},
  };
  for (const auto& [line, reply] : lines) EXPECT_EQ(gateway.command(line), reply) << line;

  // Through the admin port, a held request and its release.
  EXPECT_EQ(gateway.command("auth-policy auto"), "ok");
  EXPECT_EQ(gateway.command("tunnel-policy hold"), "ok");
  RawClient client(gateway.listen_endpoint().port);
  client.authenticate();
  client.send(ov::TunnelRequest{std::nullopt, "tcp", 22});
  ASSERT_TRUE(gateway.wait_until([&] { return gateway.stats().requests_held == 1; }));
  // The stats reply starts with "ok "; substr(3) drops that and leaves the JSON.
  EXPECT_EQ(nlohmann::json::parse(gateway.command("stats").substr(3))["requests_held"], 1);
  // The policy goes back to auto before the release, so the held request is answered with a
  // success.
  EXPECT_EQ(gateway.command("tunnel-policy auto"), "ok");
  // The count 5 is more than is held; the reply reports the 1 request actually released.
  EXPECT_EQ(gateway.command("release tunnel 5"), "ok 1");
  const auto answer = client.control();
  const auto* made = answer.get_if<ov::TunnelResponse>();
  EXPECT_TRUE(made && made->success);
}
