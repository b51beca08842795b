// Each NAT traversal method against scripted UDP peers on loopback; the
// driver with scripted methods is driver_test.cpp. Runs inside a private
// network namespace (see CMakeLists.txt): the peers are the only things
// that can answer, and the namespace has no route anywhere.

#include "orvelline-client/src/nat/messages.hpp"
#include "orvelline-client/src/nat/nat.hpp"
#include "tests/nat/methods_fixture.hpp"
#include "tests/support/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vx::nat {
namespace {

using namespace method_cases;
using namespace std::chrono_literals;

// ---- STUN ------------------------------------------------------------------------

TEST_F(NatMethods, StunBothServersSamePortIsEndpointIndependent) {
  // Two servers on different loopback addresses report the same mapped address and port, which is
  // the endpoint-independent case.
  Peer& a = peer("127.0.0.1", stun_answer({203, 0, 113, 7}, 40000));
  Peer& b = peer("127.0.0.2", stun_answer({203, 0, 113, 7}, 40000));
  auto o = options();
  o.stun_servers = {a.address(), b.address()};
  // Local port 0 is passed, yet the result carries a nonzero local_port, and the expected log line
  // is built from that same value.
  const auto ran = run(discover_stun_mapping(0, o));
  ASSERT_TRUE(ran.value) << ran.error;
  EXPECT_EQ(ran.value->external_ip, "203.0.113.7");
  EXPECT_EQ(ran.value->external_port, 40000);
  EXPECT_NE(ran.value->local_port, 0);
  EXPECT_TRUE(logged("STUN: Endpoint Independent Mapping detected \u2014 QUIC P2P viable external_ip=203.0.113.7 "
                     "external_port=40000 local_port=" + std::to_string(ran.value->local_port)))
      << logs_;
  // The line checked names server a, the first entry in stun_servers.
  EXPECT_TRUE(logged("STUN: discovered mapping server=" + a.address() + " ip=203.0.113.7 port=40000")) << logs_;
  // One request each, 20 bytes with the cookie, and a fresh id per request.
  ASSERT_EQ(a.received.size(), 1u);
  ASSERT_EQ(b.received.size(), 1u);
  // Each request must be a bare Binding Request: type 0x0001, attribute length 0, then the magic
  // cookie 0x2112A442, 20 bytes in all with no attributes.
  for (const Bytes* r : {&a.received[0], &b.received[0]}) {
    ASSERT_EQ(r->size(), 20u);
    EXPECT_EQ(Bytes(r->begin(), r->begin() + 8), (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));
  }
  // Bytes 8 to 19 are the transaction id, and the two requests must not share one.
  EXPECT_NE(Bytes(a.received[0].begin() + 8, a.received[0].end()), Bytes(b.received[0].begin() + 8, b.received[0].end()));
}

TEST_F(NatMethods, StunOutcomesOfTwoAnswers) {
  struct Case {
    const char* name;
    Script first, second;
    std::string error;     // empty: success
    std::string log_line;  // must appear
  };
  // A Binding Error Response (type 0x0111) with no attributes. It echoes the request's transaction
  // id, so it is matched to its request and reaches the parser, which rejects its type; only one
  // good answer is left, hence "got 1".
  const Script error_response = [](const Bytes& req, int) {
    Bytes b{0x01, 0x11, 0, 0, 0x21, 0x12, 0xA4, 0x42};
    b.insert(b.end(), req.begin() + 8, req.begin() + 20);
    return std::vector<Reply>{{b}};
  };
  // Starts from a valid success reply whose XOR-MAPPED-ADDRESS lies in its first 32 bytes, then
  // claims 1580 attribute bytes while only 1480 follow the header in what is read, so parsing
  // fails as truncated instead of using the early attribute.
  const Script oversized = [](const Bytes& req, int) {
    Bytes b = stun_success(req, {203, 0, 113, 7}, 40000);
    b[2] = 0x06;  // length 1580: the datagram is 1600 bytes, of which 1500 are read
    b[3] = 0x2C;
    b.resize(1600, 0);
    return std::vector<Reply>{{b}};
  };
  // In "ports differ" both answers parse, so "discovered mapping" is logged before the port
  // comparison fails the call; in "addresses differ" the call still succeeds with the first
  // server's address.
  const std::vector<Case> cases = {
      {"ports differ", stun_answer({203, 0, 113, 7}, 40000), stun_answer({203, 0, 113, 7}, 40001),
       "STUN: port-dependent NAT detected (server1=40000, server2=40001). QUIC P2P not viable \u2014 external port "
       "changes per destination.",
       "STUN: discovered mapping"},
      {"addresses differ", stun_answer({203, 0, 113, 7}, 40000), stun_answer({203, 0, 113, 9}, 40000), "",
       "STUN: different IPs from servers (203.0.113.7 vs 203.0.113.9), using first"},
      {"binding error response", error_response, stun_answer({203, 0, 113, 7}, 40000),
       "STUN: need responses from 2 servers, got 1", "STUN: parse error: unexpected STUN message type: 0x0111"},
      {"oversized datagram read as its first 1500 bytes", oversized, stun_answer({203, 0, 113, 7}, 40000),
       "STUN: need responses from 2 servers, got 1", "STUN: parse error: STUN response truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroys the previous case's peers, whose sockets run() already closed when that call ended.
    peers_.clear();
    // io_.run() returned once it ran out of work, which leaves the io_context stopped; without
    // restart() the next run() would return at once and the call would never progress.
    io_.restart();
    Peer& a = peer("127.0.0.1", c.first);
    Peer& b = peer("127.0.0.1", c.second);
    auto o = options();
    o.stun_servers = {a.address(), b.address()};
    const auto ran = run(discover_stun_mapping(0, o));
    if (c.error.empty()) {
      ASSERT_TRUE(ran.value) << ran.error;
      EXPECT_EQ(ran.value->external_ip, "203.0.113.7");
    } else {
      EXPECT_EQ(ran.error, c.error);
    }
    EXPECT_TRUE(logged(c.log_line)) << logs_;
  }
}

TEST_F(NatMethods, StunSilentServerCostsItsThreeSeconds) {
  // A peer with no script records the request and never answers. The call waits out this server's
  // timeout (bounded here between 2.5 and 5 s), still gets server b's answer, and fails with one;
  // the single request received shows no retransmission.
  Peer& silent = peer("127.0.0.1");
  Peer& b = peer("127.0.0.1", stun_answer({203, 0, 113, 7}, 40000));
  auto o = options();
  o.stun_servers = {silent.address(), b.address()};
  const auto ran = run(discover_stun_mapping(0, o));
  EXPECT_EQ(ran.error, "STUN: need responses from 2 servers, got 1");
  EXPECT_GE(ran.elapsed, 2500ms);
  EXPECT_LE(ran.elapsed, 5000ms);
  EXPECT_TRUE(logged("STUN: timeout server=" + silent.address())) << logs_;
  EXPECT_EQ(silent.received.size(), 1u);  // never repeated
}

TEST_F(NatMethods, StunDiscardsAnswersOfOtherRequests) {
  // Server 1 first sends an answer with a wrong id, then its own within the
  // same wait. Server 2 is answered only after server 1's late duplicate
  // (its first id) has arrived during server 2's wait.
  Peer& a = peer("127.0.0.1", [](const Bytes& req, int) {
    // Flipping the last byte of the echoed transaction id makes this reply match no request; it
    // arrives at once and must be skipped without a parse error, while the correct reply follows
    // 300 ms later.
    Bytes wrong = stun_success(req, {198, 51, 100, 1}, 1111);
    wrong[19] ^= 0xFF;
    // The third reply carries server 1's own id but a different address and port; it lands 700 ms
    // after server 1's request, while server 2's answer is still held back by its 900 ms delay.
    return std::vector<Reply>{{wrong, 0ms}, {stun_success(req, {203, 0, 113, 7}, 40000), 300ms},
                              {stun_success(req, {198, 51, 100, 2}, 2222), 700ms}};
  });
  Peer& b = peer("127.0.0.1", stun_answer({203, 0, 113, 7}, 40000, 900ms));
  auto o = options();
  o.stun_servers = {a.address(), b.address()};
  const auto ran = run(discover_stun_mapping(0, o));
  ASSERT_TRUE(ran.value) << ran.error << logs_;
  EXPECT_EQ(ran.value->external_port, 40000);
  // A mismatched id is dropped without parsing, and the absence of "different IPs" shows the late
  // duplicate was not taken as server 2's answer.
  EXPECT_FALSE(logged("parse error")) << logs_;
  EXPECT_FALSE(logged("different IPs")) << logs_;
}

// .invalid is a reserved top-level name that never resolves. The lookup failure ends the call with
// its own error well inside one server timeout, and the second server never receives a request.
TEST_F(NatMethods, StunNameThatDoesNotResolveEndsTheCallAtOnce) {
  Peer& b = peer("127.0.0.1", stun_answer({203, 0, 113, 7}, 40000));
  auto o = options();
  o.stun_servers = {"nowhere.invalid:3478", b.address()};
  const auto ran = run(discover_stun_mapping(0, o));
  EXPECT_EQ(ran.error, "failed to resolve STUN server nowhere.invalid:3478");
  EXPECT_LT(ran.elapsed, 2500ms);
  EXPECT_TRUE(b.received.empty());
}

// ---- NAT-PMP ---------------------------------------------------------------------

TEST_F(NatMethods, NatPmpDeniedThenNextPortWithExactRequests) {
  // The first request is answered with result code 2 and no mapping, the second with success
  // granting 8443 for 3600 s; a third request would get nothing.
  Peer& gw = peer("127.0.0.1", natpmp_answers({{{natpmp_reply(2, 0)}}, {{natpmp_reply(0, 8443, 3600)}}}));
  auto o = options();
  o.natpmp_gateway = "127.0.0.1";
  o.natpmp_port = gw.port();
  const auto ran = run(map_port_natpmp(443, o));
  ASSERT_TRUE(ran.value) << ran.error;
  EXPECT_EQ(ran.value->transport, "tcp");
  EXPECT_EQ(ran.value->external_port, 8443);
  EXPECT_EQ(ran.value->internal_port, 443);
  EXPECT_FALSE(ran.value->upnp);
  ASSERT_EQ(gw.received.size(), 2u);
  // A NAT-PMP TCP mapping request: version 0, opcode 2, two reserved bytes, internal port 443
  // (0x01BB), suggested external port, lifetime 3600 (0x0E10). The retry changes only the
  // suggested port, to 8443 (0x20FB).
  EXPECT_EQ(gw.received[0], (Bytes{0, 2, 0, 0, 0x01, 0xBB, 0x01, 0xBB, 0, 0, 0x0E, 0x10}));
  EXPECT_EQ(gw.received[1], (Bytes{0, 2, 0, 0, 0x01, 0xBB, 0x20, 0xFB, 0, 0, 0x0E, 0x10}));
  EXPECT_TRUE(logged("NAT-PMP: mapping denied (result code 2) result_code=2 external_port=443")) << logs_;
  EXPECT_TRUE(logged("NAT-PMP port mapping created mapped_port=8443 lifetime=3600")) << logs_;
}

TEST_F(NatMethods, NatPmpRepliesTable) {
  struct Case {
    const char* name;
    std::vector<std::vector<Reply>> replies;  // per request
    bool other_sender_first;
    std::uint16_t external_port;
    std::string log_line;
  };
  // Cut to 12 bytes, under the 16 a mapping response needs; the method logs it as too short and
  // moves on to port 8443 as it does after a denial.
  Bytes short_reply = natpmp_reply(0, 443);
  short_reply.resize(12);
  const std::vector<Case> cases = {
      {"granted another port", {{{natpmp_reply(0, 40443)}}}, false, 40443, "mapped_port=40443"},
      {"12-byte reply, then the next port",
       {{{short_reply}}, {{natpmp_reply(0, 8443)}}},
       false, 8443, "NAT-PMP: response too short (12 < 16) len=12"},
      {"another sender is ignored", {{}}, true, 443, "mapped_port=443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers_.clear();
    io_.restart();
    // The case table is const, so the replies are copied before the other sender's entry is
    // written into them.
    auto replies = c.replies;
    Peer* stranger = nullptr;
    if (c.other_sender_first) {
      // This peer has no script; it serves only as the socket the other sender's reply leaves
      // from.
      stranger = &peer("127.0.0.2");
      replies[0] = {{natpmp_reply(0, 1), 0ms, stranger}, {natpmp_reply(0, 443), 200ms}};
    }
    Peer& gw = peer("127.0.0.1", natpmp_answers(replies));
    auto o = options();
    o.natpmp_gateway = "127.0.0.1";
    o.natpmp_port = gw.port();
    const auto ran = run(map_port_natpmp(443, o));
    ASSERT_TRUE(ran.value) << ran.error << logs_;
    EXPECT_EQ(ran.value->external_port, c.external_port);
    EXPECT_TRUE(logged(c.log_line)) << logs_;
  }
}

// With no answer at all, the method fails after one timeout (2.5 to 4.5 s here) without trying
// 8443, unlike after a denial or a short reply.
TEST_F(NatMethods, NatPmpSilenceEndsAfterTheFirstRequest) {
  Peer& gw = peer("127.0.0.1");
  auto o = options();
  o.natpmp_gateway = "127.0.0.1";
  o.natpmp_port = gw.port();
  const auto ran = run(map_port_natpmp(443, o));
  EXPECT_EQ(ran.error, "NAT-PMP port mapping failed");
  EXPECT_GE(ran.elapsed, 2500ms);
  EXPECT_LE(ran.elapsed, 4500ms);
  EXPECT_EQ(gw.received.size(), 1u);  // no 8443 request
  EXPECT_TRUE(logged("NAT-PMP: timed out (gateway may not support NAT-PMP) external_port=443")) << logs_;
}

// options() sets no NAT-PMP gateway, so one must be detected; the namespace has no default route,
// so detection fails before any gateway is logged.
TEST_F(NatMethods, NatPmpWithoutDefaultRouteFindsNoGateway) {
  const auto ran = run(map_port_natpmp(443, options()));
  EXPECT_EQ(ran.error, "failed to detect gateway for NAT-PMP");
  EXPECT_FALSE(logged("NAT-PMP: using gateway")) << logs_;
}

// ---- UPnP ------------------------------------------------------------------------

TEST_F(NatMethods, UpnpSearchBytesAndAnIpv6Gateway) {
  // The SSDP answer points at an IPv6 link-local location; the gateway is logged as discovered and
  // the method then refuses it as not IPv4.
  Peer& ssdp = peer("127.0.0.1", ssdp_answer("http://[fe80::1]:5000/rootDesc.xml"));
  const auto ran = run(map_port_upnp(443, upnp_options(ssdp)));
  EXPECT_EQ(ran.error, "UPnP gateway returned non-IPv4 address");
  EXPECT_TRUE(logged("UPnP gateway discovered gateway_addr=[fe80::1]:5000")) << logs_;
  ASSERT_EQ(ssdp.received.size(), 1u);
  // The one datagram the SSDP peer received must equal ssdp_search_request() byte for byte.
  const std::string_view search = ssdp_search_request();
  EXPECT_EQ(ssdp.received[0], Bytes(search.begin(), search.end()));
}

TEST_F(NatMethods, UpnpDescriptionThatCannotBeReadIsNoGateway) {
  const vx::test::ReservedPort closed;  // nothing listens there
  // The description fetch fails against a port with no listener, and unlike the IPv6 case the
  // gateway is never logged as discovered.
  Peer& ssdp = peer("127.0.0.1", ssdp_answer("http://" + closed.addr() + "/rootDesc.xml"));
  const auto ran = run(map_port_upnp(443, upnp_options(ssdp)));
  EXPECT_EQ(ran.error, "no UPnP-IGD gateway found");
  EXPECT_FALSE(logged("UPnP gateway discovered")) << logs_;
}

// ---- UPnP against a scripted router ----------------------------------------------

// A router's description and control server on loopback: serves a
// description naming WANIPConnection:2 and answers AddPortMapping for the
// external ports given with success, every other one with error 718 after
// `delay`. It records the SOAPAction and external port of every request.
struct FakeIgd {
  // Bound to an ephemeral loopback port; igd_serve accepts on it until it is closed.
  asio::ip::tcp::acceptor acceptor;
  // External ports answered with success at once; while it is empty every request is refused.
  std::vector<std::uint16_t> accepted_ports;
  // Applied only before a refusal; accepted requests are answered without delay.
  std::chrono::milliseconds refusal_delay{0};
  // The SOAPAction of each control request, with quotes trimmed by header_value.
  std::vector<std::string> actions;
  // The external port parsed from each control request body, 0 if the body has no NewExternalPort
  // element.
  std::vector<std::uint16_t> requested_ports;

  explicit FakeIgd(asio::io_context& io)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        location("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/rootDesc.xml") {}
  // Declared after acceptor, so the acceptor is already bound when this initializer reads its
  // port.
  const std::string location;
};

// Matches a header by exact, case-sensitive name only after a CRLF, so the request line is never
// taken. For "SOAPAction", adding name.size() + 3 steps over the CRLF, the ten letters and the
// colon; blanks and double quotes are then trimmed from both ends. A missing header gives an empty
// string.
std::string header_value(const std::string& head, const std::string& name) {
  auto at = head.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  at += name.size() + 3;
  const auto end = head.find("\r\n", at);
  std::string v = head.substr(at, end - at);
  while (!v.empty() && (v.front() == ' ' || v.front() == '"')) v.erase(v.begin());
  while (!v.empty() && (v.back() == ' ' || v.back() == '"')) v.pop_back();
  return v;
}

asio::awaitable<void> igd_connection(FakeIgd* igd, asio::ip::tcp::socket socket) {
  std::string data;
  // read_until may read past the blank line; n is the head's length including it, so any bytes
  // after n are already body.
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  const std::string head = data.substr(0, n);
  // A missing Content-Length gives strtoul an empty string and so 0, and no body is awaited.
  const std::size_t length = std::strtoul(header_value(head, "Content-Length").c_str(), nullptr, 10);
  // Reads only the body bytes still missing: with Content-Length 600 and 200 body bytes already
  // read, exactly 400 more are awaited.
  if (data.size() - n < length) {
    auto [rec, m] = co_await asio::async_read(socket, asio::dynamic_buffer(data), asio::transfer_exactly(length - (data.size() - n)),
                                              asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
  }
  const std::string body = data.substr(n);
  std::string status = "200 OK", reply;
  // A GET is answered with the description; every other request is handled as a SOAP control call.
  if (head.rfind("GET ", 0) == 0) {
    // The description nests IGD:2, WANDevice:2 and WANConnectionDevice:2 around one
    // WANIPConnection:2 service whose control URL is /ctl/IPConn.
    reply =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
        "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType><deviceList><device>"
        "<deviceType>urn:schemas-upnp-org:device:WANDevice:2</deviceType><deviceList><device>"
        "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:2</deviceType><serviceList><service>"
        "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
        "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>"
        "</device></deviceList></device></deviceList></device></root>";
  } else {
    igd->actions.push_back(header_value(head, "SOAPAction"));
    const auto at = body.find("<NewExternalPort>");
    // 17 is the length of "<NewExternalPort>"; atoi stops at the next "<", so
    // "<NewExternalPort>8443</" gives 8443.
    const auto port = static_cast<std::uint16_t>(at == std::string::npos ? 0 : std::atoi(body.c_str() + at + 17));
    igd->requested_ports.push_back(port);
    const std::string envelope =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
    // Accepted ports get an empty AddPortMappingResponse at once; any other port, 0 included,
    // waits refusal_delay and then gets a 500 whose SOAP fault carries UPnP error 718,
    // ConflictInMappingEntry.
    if (std::find(igd->accepted_ports.begin(), igd->accepted_ports.end(), port) != igd->accepted_ports.end()) {
      reply = envelope + "<u:AddPortMappingResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\"/>"
                         "</s:Body></s:Envelope>";
    } else {
      asio::steady_timer t(socket.get_executor(), igd->refusal_delay);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      status = "500 Internal Server Error";
      reply = envelope + "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718</errorCode>"
                         "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail>"
                         "</s:Fault></s:Body></s:Envelope>";
    }
  }
  // One request per connection: the reply says Connection: close, and the socket closes when this
  // coroutine returns after the write.
  const std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: " +
                               std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
  co_await asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
}

// Each accepted connection runs in its own coroutine, so a delayed refusal does not hold up the
// next one; the loop ends when accept fails, as when the acceptor is closed.
asio::awaitable<void> igd_serve(FakeIgd* igd) {
  while (true) {
    auto [ec, socket] = co_await igd->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(igd->acceptor.get_executor(), igd_connection(igd, std::move(socket)), asio::detached);
  }
}

// Port 443 is refused with 718 and 8443 accepted, so the mapping takes two control requests in
// that order.
TEST_F(NatMethods, UpnpRefused443Mapped8443WithTheDescriptionsServiceType) {
  FakeIgd igd(io_);
  igd.accepted_ports = {8443};
  const auto igd_port = igd.acceptor.local_endpoint().port();
  asio::co_spawn(io_, igd_serve(&igd), asio::detached);
  // run() calls on_done_ once the call ends; closing the acceptor ends igd_serve so io_.run() can
  // return.
  on_done_.push_back([&] { igd.acceptor.close(); });
  Peer& ssdp = peer("127.0.0.1", ssdp_answer(igd.location));
  const auto ran = run(map_port_upnp(443, upnp_options(ssdp)));
  ASSERT_TRUE(ran.value) << ran.error << logs_;
  EXPECT_TRUE(ran.value->upnp);
  EXPECT_EQ(ran.value->external_port, 8443);
  EXPECT_EQ(ran.value->internal_port, 443);
  ASSERT_TRUE(ran.value->gateway);
  EXPECT_EQ(gateway_location(*ran.value->gateway), igd.location);
  EXPECT_EQ(igd.requested_ports, (std::vector<std::uint16_t>{443, 8443}));
  // Every control request must use the service type read from the description, version 2 included.
  for (const auto& action : igd.actions)
    EXPECT_EQ(action, "urn:schemas-upnp-org:service:WANIPConnection:2#AddPortMapping");
  EXPECT_TRUE(logged("UPnP mapping failed for port: ConflictInMappingEntry (718) external_port=443")) << logs_;
  EXPECT_TRUE(logged("UPnP gateway discovered gateway_addr=127.0.0.1:" + std::to_string(igd_port))) << logs_;
}

TEST_F(NatMethods, UpnpStartsNoRequestAfterItsLimit) {
  // The router answers the 443 request only after the UPnP limit: the
  // attempt is abandoned there and 8443 is never asked for.
  FakeIgd igd(io_);
  // accepted_ports stays empty, so every request is refused, each refusal one second after it
  // arrives.
  igd.refusal_delay = 1000ms;
  asio::co_spawn(io_, igd_serve(&igd), asio::detached);
  // The router keeps listening for 1.5 s after the call has ended: long
  // past its late refusal, so a request for 8443 would still be recorded.
  asio::steady_timer linger(io_);
  on_done_.push_back([&] {
    linger.expires_after(1500ms);
    // The handler closes the acceptor whether the wait completes or is cancelled, which ends
    // igd_serve and lets io_.run() return.
    linger.async_wait([&](boost::system::error_code) { igd.acceptor.close(); });
  });
  // UPnP is limited to 500 ms while the scripted NAT-PMP and STUN fail after 10 ms, so the driver
  // fails at the UPnP limit, well before the router's refusal at one second.
  const auto ran = traverse_with_upnp_at(igd.location);
  EXPECT_EQ(ran.error, "all NAT traversal methods failed (UPnP + NAT-PMP + STUN)");
  EXPECT_LT(ran.elapsed, 900ms);
  EXPECT_TRUE(logged("UPnP timed out")) << logs_;
  EXPECT_EQ(igd.requested_ports, (std::vector<std::uint16_t>{443}));
}

}  // namespace
}  // namespace vx::nat
