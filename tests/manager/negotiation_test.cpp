// The direct-path negotiation on the loop's state without sockets: a tunnel
// table, a send that records or fails, NAT traversal that fails or gives a
// scripted mapping, and a DirectPath whose cache and servers are scripted
// and record every call.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <set>

#include "orvelline-client/src/manager/negotiation.hpp"
#include "common/error.hpp"

namespace vx::manager {
namespace {

namespace asio = boost::asio;
using orvelline::ControlMessage;

// What the fake servers and cache were asked, in order, and what fails.
struct Script {
  // Each fake appends one text per call, in call order. Tests compare whole lists or search them
  // for exact strings, so the wording of every push_back here is part of what the tests expect.
  std::vector<std::string> calls;
  // fails() matches by exact string equality. A load entry names only the subdomain ("https load
  // alpha"), while the recorded call adds the domain ("https load alpha.example.test").
  std::set<std::string> failing;  // "https start", "quic start", "https load <sub>", "quic load <sub>", "request"
  // Every cached_cert call returns this, whatever the subdomain. When it is empty, the traced
  // calls show the negotiation going on to new_request; when it is set, no request or store
  // appears.
  std::optional<CachedCert> cached;
  bool fails(const std::string& what) const { return failing.count(what) > 0; }
};

// Each server shares the Script, so its start, load, route, remove, stop and even its destruction
// land in the one ordered call list.
class FakeServer final : public P2pServerHandle {
 public:
  FakeServer(std::shared_ptr<Script> s, std::string kind) : s_(std::move(s)), kind_(std::move(kind)) {}
  asio::awaitable<void> start(std::string, std::string) override {
    s_->calls.push_back(kind_ + " start");
    // The call is recorded before the throw, so a failing start still shows in the call list. The
    // error text reads like an OS bind failure.
    if (s_->fails(kind_ + " start")) throw Error("Address already in use (os error 98)");
    co_return;
  }
  asio::awaitable<void> load_cert(std::string sub, std::string domain, std::string, std::string) override {
    // The recorded text joins sub and domain, while the failure key above uses sub alone. A test
    // failing "https load alpha" therefore sees "https load alpha.example.test" in calls.
    s_->calls.push_back(kind_ + " load " + sub + "." + domain);
    if (s_->fails(kind_ + " load " + sub)) throw Error("failed to parse cert PEM");
    co_return;
  }
  asio::awaitable<void> add_route(std::string sub, std::string addr) override {
    s_->calls.push_back(kind_ + " route " + sub + " " + addr);
    co_return;
  }
  asio::awaitable<void> remove_route(std::string sub) override {
    s_->calls.push_back(kind_ + " remove " + sub);
    co_return;
  }
  // stop only records and keeps the object. This is why LeavingTakesTheTunnelOffBothServers still
  // finds quic() set after stop_servers.
  void stop() override { s_->calls.push_back(kind_ + " stop"); }
  // The "dropped" entry shows when the negotiation lets go of a server. For example, the
  // cached-certificate case expects it right after the failed load.
  ~FakeServer() override { s_->calls.push_back(kind_ + " dropped"); }

 private:
  std::shared_ptr<Script> s_;
  std::string kind_;
};

// A DirectPath whose cache lookup, certificate request, store and server factory are all scripted
// through the shared Script and recorded there.
class FakeDirect final : public DirectPath {
 public:
  explicit FakeDirect(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // Records the lookup first, so the call list starts with "cached? <sub>" even when nothing is
  // cached.
  asio::awaitable<std::optional<CachedCert>> cached_cert(std::string sub) override {
    s_->calls.push_back("cached? " + sub);
    co_return s_->cached;
  }
  asio::awaitable<CertRequest> new_request(std::string sub, std::string domain) override {
    s_->calls.push_back("request " + sub + "." + domain);
    if (s_->fails("request")) throw Error("host name is not a valid IA5String (not plain ASCII)");
    // The key and CSR are fixed. Tests expect "NEW KEY" on the tunnel's record and "Q1NS" as
    // csr_b64 in the p2p_cert_request.
    co_return CertRequest{"NEW KEY", "Q1NS"};
  }
  asio::awaitable<void> store(std::string sub, std::string chain, std::string key,
                              std::optional<std::int64_t> expires) override {
    // The expiry is appended only when present. kChain's expires_at 99 with the request's key
    // gives "store alpha CHAIN NEW KEY 99".
    s_->calls.push_back("store " + sub + " " + chain + " " + key + (expires ? " " + std::to_string(*expires) : ""));
    co_return;
  }
  // Records the port the negotiation asks for. A mapping {Https, 8443, 443} gives "https new 443"
  // and {Quic, 40001, 50001} gives "quic new 50001", so the server is built on the mapping's last
  // port while the first is announced.
  std::unique_ptr<P2pServerHandle> make_server(DirectTransport t, std::uint16_t port) override {
    const std::string kind = t == DirectTransport::Quic ? "quic" : "https";
    s_->calls.push_back(kind + " new " + std::to_string(port));
    return std::make_unique<FakeServer>(s_, kind);
  }

 private:
  std::shared_ptr<Script> s_;
};

TunnelInfo tunnel(std::string id, std::string sub, std::uint16_t port = 3000) {
  TunnelInfo t;
  t.tunnel_id = std::move(id);
  t.subdomain = std::move(sub);
  t.protocol = "http";
  t.local_port = port;
  t.local_host = "127.0.0.1";
  return t;
}

// Counts each attempt through the pointer, then throws. The unreachable co_return makes the lambda
// a coroutine, so the throw happens when the negotiation awaits it rather than when it calls it.
NatTraversal failing_nat(int* calls) {
  return [calls](std::uint16_t) -> asio::awaitable<NatMapping> {
    ++*calls;
    throw Error("all NAT traversal methods failed (UPnP + NAT-PMP + STUN)");
    co_return NatMapping{};
  };
}

// Returns the same mapping on every call. It also checks that every request asks for internal port
// 443, even when the scripted mapping names another internal port.
NatTraversal mapping_nat(NatMapping m, int* calls) {
  return [m, calls](std::uint16_t internal) -> asio::awaitable<NatMapping> {
    ++*calls;
    EXPECT_EQ(internal, 443);
    co_return m;
  };
}

// The negotiation over a table, with everything it sends kept as JSON.
struct Bed {
  // Tests read and change tunnel state directly through at() and find(), before and after each
  // negotiation step.
  TunnelTable tunnels;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Each ControlMessage the negotiation sends, as to_json text in send order. Tests compare these
  // strings byte for byte.
  std::vector<std::string> sent;
  // When true, the send lambda throws "session shutdown" before recording, so a failed send never
  // appears in sent.
  bool send_fails = false;
  // Incremented by the NAT lambdas through a pointer to this member. A count that stays put shows
  // a running server's port was reused without traversal.
  int nat_calls = 0;
  std::unique_ptr<DirectNegotiation> p2p;

  // A Bed without a DirectPath (with_direct false) is the case that EnableP2pAnswers expects to
  // answer "direct path not available in this build".
  void make(NatTraversal nat, bool with_direct = true) {
    std::unique_ptr<DirectPath> direct;
    if (with_direct) direct = std::make_unique<FakeDirect>(script);
    p2p = std::make_unique<DirectNegotiation>(tunnels, "example.test", std::move(nat), std::move(direct),
                                              [this](ControlMessage m) -> asio::awaitable<void> {
                                                if (send_fails) throw Error("session shutdown");
                                                sent.push_back(m.to_json());
                                                co_return;
                                              });
  }
  void add(const std::vector<TunnelInfo>& infos) {
    for (const auto& t : infos) tunnels.add(t);
  }
  // Indexes the table in adding order and returns a reference, so tests can set p2p_status or
  // p2p_port before a call and read them after.
  TunnelInfo& at(std::size_t i) { return tunnels.at(i).info; }
  // The tunnel's direct-path transport ("tcp", "quic") and key as its record keeps them.
  std::optional<std::string> transport(const std::string& id) const {
    const TunnelRecord* r = tunnels.find(id);
    if (!r || !r->transport) return std::nullopt;
    return std::string(to_text(*r->transport));
  }
  // Counts records holding any transport; 0 means no tunnel keeps one.
  std::size_t transports() const {
    return std::count_if(tunnels.begin(), tunnels.end(), [](const TunnelRecord& r) { return r.transport.has_value(); });
  }
  // A missing record reads as no key. That lets ATunnelThatLeftTakesItsKeyAlong observe removal
  // through key().
  std::optional<std::string> key(const std::string& id) const {
    const TunnelRecord* r = tunnels.find(id);
    return r ? r->direct_key : std::nullopt;
  }
  // Decodes the gateway's JSON and runs handle to completion before returning, so each message's
  // effects are visible to the next line.
  void message(std::string_view json) {
    run([&]() -> asio::awaitable<void> { co_await p2p->handle(orvelline::decode_control(json)); }());
  }
  // The channel holds one reply. r starts as an error, so only a received Done turns the answer
  // into "ok"; an Error is shown as "error: " plus its message.
  std::string enable(std::string id) {
    auto reply = std::make_shared<ReplySender<Done>::Channel>(io.get_executor(), 1);
    run(p2p->enable(EnableP2p{std::move(id), ReplySender<Done>(reply)}));
    Result<Done> r = Error("no reply");
    reply->try_receive(r);
    if (auto* e = std::get_if<Error>(&r)) return "error: " + e->message();
    return "ok";
  }
  void automatic(std::string id) { run(p2p->automatic(std::move(id))); }

  // restart is needed because run returns when out of work and the context stays stopped until
  // restarted. f.get rethrows anything the coroutine threw, so an unexpected throw fails the test.
  void run(asio::awaitable<void> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.restart();
    io.run();
    f.get();
  }
  // The concurrency hint is 1; everything runs on the thread that calls run().
  asio::io_context io{1};
};

// ---- choosing the port and sending the request ------------------------------------------

TEST(DirectNegotiation, AutomaticAttemptWithFailingSendTurnsEveryPendingTunnelOff) {
  // Automatic attempt for t3 while t1 is Pending and t2 Active, with every send failing. NAT runs
  // once, each Pending tunnel including t3 is turned Off with its port cleared, and the Active one
  // keeps its state.
  Bed b;
  b.add({tunnel("t1", "alpha"), tunnel("t2", "beta"), tunnel("t3", "gamma")});
  b.at(0).p2p_status = P2pState::Pending;
  b.at(0).p2p_port = 8443;
  b.at(1).p2p_status = P2pState::Active;
  b.at(1).p2p_port = 443;
  b.make(mapping_nat({DirectTransport::Https, 443, 443}, &b.nat_calls));
  b.send_fails = true;  // the connection is ending
  b.automatic("t3");
  EXPECT_EQ(b.nat_calls, 1);
  EXPECT_EQ(b.at(0).p2p_status, P2pState::Off);
  EXPECT_EQ(b.at(0).p2p_port, std::nullopt);
  EXPECT_EQ(b.at(2).p2p_status, P2pState::Off);
  EXPECT_EQ(b.at(2).p2p_port, std::nullopt);
  // An active tunnel is not pending: it stays as it was.
  EXPECT_EQ(b.at(1).p2p_status, P2pState::Active);
  EXPECT_EQ(b.at(1).p2p_port, 443);
  // The HTTPS mapping chose "tcp" for t3, and the record keeps it although the request never went
  // out.
  EXPECT_EQ(b.transport("t3"), "tcp");
}

TEST(DirectNegotiation, AutomaticAttemptWithoutMappingStaysOnTheRelay) {
  // NAT fails on an automatic attempt. Nothing is sent, the tunnel stays Off with no port, and no
  // record gains a transport.
  Bed b;
  b.add({tunnel("t1", "alpha")});
  b.make(failing_nat(&b.nat_calls));
  b.automatic("t1");
  EXPECT_EQ(b.nat_calls, 1);
  EXPECT_TRUE(b.sent.empty());
  EXPECT_EQ(b.at(0).p2p_status, P2pState::Off);
  EXPECT_EQ(b.at(0).p2p_port, std::nullopt);
  EXPECT_EQ(b.transports(), 0u);
}

TEST(DirectNegotiation, PortChoices) {
  // A user request with no mapping falls back to 443 and "tcp". A router mapping announces its
  // external port 8443. An automatic STUN mapping announces 40001 with "quic", though the
  // p2p_request itself carries no protocol field.
  struct Case {
    const char* name;
    bool nat_fails;
    NatMapping mapping;
    bool by_user;
    std::string want_sent;
    std::optional<std::uint16_t> want_port;
    std::string want_transport;
  } cases[] = {
      {"user, no mapping: manual 443", true, {}, true, R"({"type":"p2p_request","tunnel_id":"t1","listen_port":443})",
       443, "tcp"},
      {"user, router grants 8443", false, {DirectTransport::Https, 8443, 443}, true,
       R"({"type":"p2p_request","tunnel_id":"t1","listen_port":8443})", 8443, "tcp"},
      {"automatic, STUN", false, {DirectTransport::Quic, 40001, 50001}, false,
       R"({"type":"p2p_request","tunnel_id":"t1","listen_port":40001})", 40001, "quic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Bed per case, so sent holds only this case's request.
    Bed b;
    b.add({tunnel("t1", "alpha")});
    b.make(c.nat_fails ? failing_nat(&b.nat_calls) : mapping_nat(c.mapping, &b.nat_calls));
    if (c.by_user) {
      EXPECT_EQ(b.enable("t1"), "ok");
    } else {
      b.automatic("t1");
    }
    EXPECT_EQ(b.sent, std::vector<std::string>{c.want_sent});
    EXPECT_EQ(b.at(0).p2p_status, P2pState::Pending);
    EXPECT_EQ(b.at(0).p2p_port, c.want_port);
    EXPECT_EQ(b.transport("t1"), c.want_transport);
  }
}

TEST(DirectNegotiation, EnableP2pAnswers) {
  // An unknown id is answered before any traversal (nat_calls stays 0). A repeated request while
  // Pending sends a second p2p_request.
  Bed b;
  b.add({tunnel("t1", "alpha")});
  b.make(failing_nat(&b.nat_calls));
  EXPECT_EQ(b.enable("t9"), "error: tunnel not found");
  EXPECT_EQ(b.nat_calls, 0);
  // Repeated while pending: asked again.
  EXPECT_EQ(b.enable("t1"), "ok");
  EXPECT_EQ(b.enable("t1"), "ok");
  EXPECT_EQ(b.sent.size(), 2u);
  b.send_fails = true;
  // Put t1 back to Off with no port. The checks below then show that a failed send leaves it
  // there, not Pending, and prefixes the send error in the answer.
  b.at(0).p2p_status = P2pState::Off;
  b.at(0).p2p_port.reset();
  EXPECT_EQ(b.enable("t1"), "error: failed to send P2P request: session shutdown");
  EXPECT_EQ(b.at(0).p2p_status, P2pState::Off);
  EXPECT_EQ(b.at(0).p2p_port, std::nullopt);
  // With NAT failing, the manual 443 path records "tcp", and the failed send does not take it
  // away.
  EXPECT_EQ(b.transport("t1"), "tcp");

  // Without a DirectPath, an unknown id still answers "tunnel not found" and a known one gets the
  // build error. An automatic attempt does nothing: no traversal and no message.
  Bed none;
  none.add({tunnel("t1", "alpha")});
  none.make(failing_nat(&none.nat_calls), /*with_direct=*/false);
  EXPECT_EQ(none.enable("t9"), "error: tunnel not found");
  EXPECT_EQ(none.enable("t1"), "error: direct path not available in this build");
  none.automatic("t1");
  EXPECT_EQ(none.nat_calls, 0);
  EXPECT_TRUE(none.sent.empty());
}

// ---- from the gateway's answer to serving -------------------------------------------------

constexpr std::string_view kReachable = R"({"type":"p2p_status","tunnel_id":"t1","detected_ip":"198.51.100.7","reachable":true})";
// A successful answer with chain "CHAIN" and expires_at 99 but no private_key_pem, so the key kept
// from the request is the one stored.
constexpr std::string_view kChain = R"({"type":"p2p_cert_response","tunnel_id":"t1","success":true,"cert_chain_pem":"CHAIN","expires_at":99})";

// alpha (t1) and beta (t2, port 3002) in the table; t1's automatic start has
// brought the QUIC server up on port 40001 (public 50001).
void quic_server_for_t1_of_two(Bed& b) {
  b.add({tunnel("t1", "alpha"), tunnel("t2", "beta", 3002)});
  // The Quic mapping builds the server on internal 50001 and announces 40001. It is used by the
  // two tests that need a QUIC server already running for t1.
  b.make(mapping_nat({DirectTransport::Quic, 40001, 50001}, &b.nat_calls));
  b.automatic("t1");
  b.message(kReachable);
  b.message(kChain);
}

TEST(DirectNegotiation, FreshCertificateStartsTheHttpsServerOnTheInternalPortAndAnnouncesTheExternal) {
  Bed b;
  b.add({tunnel("t1", "alpha")});
  b.make(mapping_nat({DirectTransport::Https, 8443, 443}, &b.nat_calls));
  b.automatic("t1");
  b.message(kReachable);
  // Reachability leads to a cache miss, then a new request. Its CSR goes out as csr_b64 and its
  // key is kept on t1's record.
  EXPECT_EQ(b.sent.back(), R"({"type":"p2p_cert_request","tunnel_id":"t1","csr_b64":"Q1NS"})");
  EXPECT_EQ(b.key("t1"), "NEW KEY");
  // Without a key in the response, the request's key is used.
  b.message(kChain);
  EXPECT_EQ(b.sent.back(), R"({"type":"p2p_ready","tunnel_id":"t1","listen_port":8443})");
  // Order after the chain arrives: store with expiry, build the server on internal 443, start,
  // load alpha's certificate, add its route. Only then is p2p_ready sent with the external 8443.
  EXPECT_EQ(b.script->calls,
            (std::vector<std::string>{"cached? alpha", "request alpha.example.test", "store alpha CHAIN NEW KEY 99",
                                      "https new 443", "https start", "https load alpha.example.test",
                                      "https route alpha 127.0.0.1:3000"}));
  // p2p_ready alone does not activate; the tunnel waits for the gateway's p2p_activated.
  EXPECT_EQ(b.at(0).p2p_status, P2pState::Pending);
  EXPECT_EQ(b.p2p->https().listen_port, 443);
  EXPECT_EQ(b.p2p->https().announced_port, 8443);

  b.message(R"({"type":"p2p_activated","tunnel_id":"t1","public_ip":"198.51.100.7","dns_ttl":60})");
  EXPECT_EQ(b.at(0).p2p_status, P2pState::Active);
  EXPECT_EQ(b.at(0).p2p_ip, "198.51.100.7");
  // Cleared so only the deactivation's server calls are compared.
  b.script->calls.clear();
  b.message(R"({"type":"p2p_deactivated","tunnel_id":"t1","reason":"probe failed"})");
  EXPECT_EQ(b.at(0).p2p_status, P2pState::Off);
  EXPECT_EQ(b.at(0).p2p_ip, std::nullopt);
  EXPECT_EQ(b.at(0).p2p_port, std::nullopt);
  EXPECT_EQ(b.transports(), 0u);
  // Deactivation clears IP, port and transport and removes alpha's route. The server is neither
  // stopped nor dropped.
  EXPECT_EQ(b.script->calls, std::vector<std::string>{"https remove alpha"});
}

TEST(DirectNegotiation, AnswersThatStopTheWay) {
  // Each case enables t1 with NAT failing (manual 443, HTTPS), then feeds the gateway's answers.
  // want_sent counts the cert request as 1, and no case may ever send p2p_ready.
  struct Case {
    const char* name;
    std::vector<std::string_view> messages;
    std::set<std::string> failing;
    P2pState want;
    std::size_t want_sent;  // after the P2pRequest
  } cases[] = {
      {"not reachable", {R"({"type":"p2p_status","tunnel_id":"t1","detected_ip":"","reachable":false})"}, {},
       P2pState::Off, 0},
      {"request cannot be made", {kReachable}, {"request"}, P2pState::Off, 0},
      {"refused certificate",
       {kReachable, R"({"type":"p2p_cert_response","tunnel_id":"t1","success":false,"error":"rate limited"})"}, {},
       P2pState::Off, 1},
      {"no chain: stays pending", {kReachable, R"({"type":"p2p_cert_response","tunnel_id":"t1","success":true})"}, {},
       P2pState::Pending, 1},
      {"server does not start", {kReachable, kChain}, {"https start"}, P2pState::Off, 1},
      {"certificate does not load", {kReachable, kChain}, {"https load alpha"}, P2pState::Off, 1},
      {"for another tunnel", {R"({"type":"p2p_status","tunnel_id":"t404","detected_ip":"","reachable":true})"}, {},
       P2pState::Pending, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    b.add({tunnel("t1", "alpha")});
    // Set before make, so the failures apply from the first call.
    b.script->failing = c.failing;
    b.make(failing_nat(&b.nat_calls));
    ASSERT_EQ(b.enable("t1"), "ok");
    for (auto m : c.messages) b.message(m);
    EXPECT_EQ(b.at(0).p2p_status, c.want);
    EXPECT_EQ(b.at(0).p2p_port, 443);  // only P2pDeactivated takes the port
    EXPECT_EQ(b.sent.size(), 1 + c.want_sent);
    // None of these paths may reach p2p_ready.
    for (const auto& s : b.sent) EXPECT_EQ(s.find("p2p_ready"), std::string::npos) << s;
  }
}

TEST(DirectNegotiation, CertificateThatDoesNotLoadKeepsOrDropsTheNewServerByVariant) {
  // Fresh: the started server stays for the next tunnel.
  {
    // Fresh certificate whose load fails. The started HTTPS server stays up, and t2 later loads
    // into it with its own key; start happens exactly once.
    Bed b;
    b.add({tunnel("t1", "alpha"), tunnel("t2", "beta", 3002)});
    b.script->failing = {"https load alpha"};
    b.make(failing_nat(&b.nat_calls));
    b.enable("t1");
    b.message(kReachable);
    b.message(kChain);
    EXPECT_TRUE(b.p2p->https());
    b.enable("t2");
    b.message(R"({"type":"p2p_status","tunnel_id":"t2","detected_ip":"","reachable":true})");
    b.message(R"({"type":"p2p_cert_response","tunnel_id":"t2","success":true,"cert_chain_pem":"C2","private_key_pem":"K2"})");
    EXPECT_EQ(b.sent.back(), R"({"type":"p2p_ready","tunnel_id":"t2","listen_port":443})");
    EXPECT_EQ(std::count(b.script->calls.begin(), b.script->calls.end(), "https start"), 1);
  }
  // Cached: the server started for it is dropped; the next one starts anew.
  {
    // Cached certificate whose load fails. No request or store is made, and the server built for
    // it is dropped at once. t2 then goes straight from reachable to p2p_ready using the cached
    // key.
    Bed b;
    b.add({tunnel("t1", "alpha"), tunnel("t2", "beta", 3002)});
    b.script->failing = {"https load alpha"};
    b.script->cached = CachedCert{"OLD CHAIN", "OLD KEY"};
    b.make(failing_nat(&b.nat_calls));
    b.enable("t1");
    b.message(kReachable);
    EXPECT_FALSE(b.p2p->https());
    EXPECT_EQ(b.at(0).p2p_status, P2pState::Off);
    EXPECT_EQ(b.script->calls, (std::vector<std::string>{"cached? alpha", "https new 443", "https start",
                                                          "https load alpha.example.test", "https dropped"}));
    b.enable("t2");
    b.message(R"({"type":"p2p_status","tunnel_id":"t2","detected_ip":"","reachable":true})");
    EXPECT_EQ(b.sent.back(), R"({"type":"p2p_ready","tunnel_id":"t2","listen_port":443})");
    EXPECT_TRUE(b.p2p->https());
    EXPECT_EQ(b.key("t2"), "OLD KEY");
  }
}

TEST(DirectNegotiation, SecondQuicTunnelReusesThePortAndPresentsItsOwnCertificate) {
  // t1's QUIC server on internal 50001 is reused for t2. No second traversal or server, but t2
  // gets its own certificate load and route to 3002.
  Bed b;
  quic_server_for_t1_of_two(b);
  // Unlike p2p_request, a QUIC p2p_ready names its protocol.
  EXPECT_EQ(b.sent.back(), R"({"type":"p2p_ready","tunnel_id":"t1","listen_port":40001,"protocol":"quic"})");
  b.automatic("t2");
  EXPECT_EQ(b.nat_calls, 1);  // the running server's port, no traversal
  EXPECT_EQ(b.sent.back(), R"({"type":"p2p_request","tunnel_id":"t2","listen_port":40001})");
  b.message(R"({"type":"p2p_status","tunnel_id":"t2","detected_ip":"","reachable":true})");
  b.message(R"({"type":"p2p_cert_response","tunnel_id":"t2","success":true,"cert_chain_pem":"C2","private_key_pem":"K2"})");
  EXPECT_EQ(b.sent.back(), R"({"type":"p2p_ready","tunnel_id":"t2","listen_port":40001,"protocol":"quic"})");
  const auto& calls = b.script->calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "quic new 50001"), 1);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "quic load beta.example.test"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "quic route beta 127.0.0.1:3002"), calls.end());
  // The user's request reuses it too.
  EXPECT_EQ(b.enable("t2"), "ok");
  EXPECT_EQ(b.nat_calls, 1);

  // A joining tunnel whose certificate does not load is turned off.
  b.tunnels.add(tunnel("t3", "gamma", 3003));
  // Replaces the failing set, so only gamma's load fails on the shared QUIC server.
  b.script->failing = {"quic load gamma"};
  b.automatic("t3");
  b.message(R"({"type":"p2p_status","tunnel_id":"t3","detected_ip":"","reachable":true})");
  b.message(R"({"type":"p2p_cert_response","tunnel_id":"t3","success":true,"cert_chain_pem":"C3","private_key_pem":"K3"})");
  EXPECT_EQ(b.at(2).p2p_status, P2pState::Off);
  EXPECT_EQ(b.sent.back().find("p2p_ready"), std::string::npos);
}

TEST(DirectNegotiation, LeavingTakesTheTunnelOffBothServers) {
  // forget takes alpha's name off the QUIC server only, clears t1's transport but keeps its key,
  // and leaves t2 on the server.
  Bed b;
  quic_server_for_t1_of_two(b);
  b.enable("t2");  // joins the QUIC server
  b.script->calls.clear();
  b.run(b.p2p->forget("t1", "alpha"));
  EXPECT_EQ(b.script->calls, std::vector<std::string>{"quic remove alpha"});
  EXPECT_EQ(b.transport("t1"), std::nullopt);
  EXPECT_NE(b.transport("t2"), std::nullopt);
  EXPECT_NE(b.key("t1"), std::nullopt);  // the key is kept
  // stop_servers stops the server but keeps it, so quic() stays set.
  b.p2p->stop_servers();
  EXPECT_EQ(b.script->calls.back(), "quic stop");
  EXPECT_TRUE(b.p2p->quic());
}

TEST(DirectNegotiation, ATunnelThatLeftTakesItsKeyAlong) {
  // The tunnel leaves after its request but before its certificate. Removal plus forget take the
  // kept key along, so the keyless chain that follows has nothing to pair with.
  Bed b;
  b.add({tunnel("t1", "alpha")});
  b.make(mapping_nat({DirectTransport::Https, 8443, 443}, &b.nat_calls));
  b.automatic("t1");
  b.message(kReachable);
  ASSERT_EQ(b.key("t1"), "NEW KEY");
  // Removed while its certificate is on the way (the loop's one step).
  ASSERT_TRUE(b.tunnels.remove("t1"));
  b.run(b.p2p->forget("t1", "alpha"));
  b.script->calls.clear();
  // Counted here so the check below can prove the chain triggered no message.
  const std::size_t sent = b.sent.size();
  b.message(kChain);  // no key in it, and none kept: nothing is stored or served
  EXPECT_TRUE(b.script->calls.empty());
  EXPECT_EQ(b.sent.size(), sent);
  EXPECT_FALSE(b.p2p->https());
}

TEST(DirectNegotiation, LeavingWithBothServersRunningTakesTheNameOffEach) {
  Bed b;
  b.add({tunnel("t1", "alpha"), tunnel("t2", "beta", 3002)});
  // The first tunnel gets a router mapping (HTTPS), the second only STUN (HTTP/3).
  auto mappings = std::make_shared<std::vector<NatMapping>>(
      std::vector<NatMapping>{{DirectTransport::Https, 443, 443}, {DirectTransport::Quic, 40001, 50001}});
  // Each call takes the next mapping in order, so t1 gets HTTPS on 443 and t2 gets QUIC on 50001.
  b.make([mappings, calls = &b.nat_calls](std::uint16_t) -> asio::awaitable<NatMapping> {
    ++*calls;
    NatMapping m = mappings->front();
    mappings->erase(mappings->begin());
    co_return m;
  });
  b.automatic("t1");
  b.message(kReachable);
  b.message(kChain);
  b.automatic("t2");
  b.message(R"({"type":"p2p_status","tunnel_id":"t2","detected_ip":"","reachable":true})");
  b.message(R"({"type":"p2p_cert_response","tunnel_id":"t2","success":true,"cert_chain_pem":"C2","private_key_pem":"K2"})");
  EXPECT_EQ(b.sent.back(), R"({"type":"p2p_ready","tunnel_id":"t2","listen_port":40001,"protocol":"quic"})");
  ASSERT_TRUE(b.p2p->https());
  ASSERT_TRUE(b.p2p->quic());

  b.script->calls.clear();
  b.run(b.p2p->forget("t2", "beta"));
  // beta was only routed on the QUIC server, yet forget removes the name from each running server,
  // HTTPS first.
  EXPECT_EQ(b.script->calls, (std::vector<std::string>{"https remove beta", "quic remove beta"}));
  EXPECT_EQ(b.transport("t2"), std::nullopt);
  EXPECT_NE(b.transport("t1"), std::nullopt);
  b.p2p->stop_servers();
  // The last recorded call is the QUIC server's stop.
  EXPECT_EQ(b.script->calls.back(), "quic stop");
}

}  // namespace
}  // namespace vx::manager
