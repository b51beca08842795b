// The datagrams of NAT traversal without sockets: what goes on the wire
// byte for byte, and how answers from the network are read or refused.
#include "orvelline-client/src/nat/messages.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vx::nat {
namespace {

using Bytes = std::vector<std::uint8_t>;

const StunTransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A STUN message: type, the length field (the attributes' size unless
// given), cookie, kId, then the attribute bytes.
Bytes stun(std::uint16_t type, const Bytes& attributes, int length = -1) {
  // A negative length means the attributes' real size; passing one lets a case declare a length
  // that disagrees with the bytes, such as 40 past the end, 0, or 8 that stops before the second
  // attribute.
  const auto len = static_cast<std::uint16_t>(length < 0 ? attributes.size() : length);
  // Type and length go high byte first, then the four cookie bytes; with the 12 bytes of kId that
  // makes the 20-byte header the binding-request test expects.
  Bytes b{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len), 0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), kId.begin(), kId.end());
  b.insert(b.end(), attributes.begin(), attributes.end());
  return b;
}
// Type and value length high byte first, then the value, zero-padded to a multiple of four. The
// length field keeps the unpadded size: a 5-byte value makes 4 + 5 = 9 bytes, padded to 12, with
// length 5.
Bytes attr(std::uint16_t type, const Bytes& value) {
  Bytes b{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// 203.0.113.7:40000 in clear and XOR-ed with the cookie.
const Bytes kMapped = attr(0x0001, {0, 1, 0x9C, 0x40, 203, 0, 113, 7});
// Port bytes are XOR-ed with the first two cookie bytes and address bytes with all four, so a
// correct decoder gives the same answer as kMapped.
const Bytes kXorMapped = attr(0x0020, {0, 1, 0x9C ^ 0x21, 0x40 ^ 0x12, 203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 7 ^ 0x42});
// Port and address differ from kXorMapped, so the table can tell which attribute the parser took
// when both are present.
const Bytes kXorMappedOther = attr(0x0020, {0, 1, 0x9C ^ 0x21, 0x41 ^ 0x12, 198 ^ 0x21, 51 ^ 0x12, 100 ^ 0xA4, 9 ^ 0x42});
// Type 0x0020 with a 20-byte value: 4 + 20 = 24 bytes, no padding. Cases expect it to be passed
// over, never returned.
const Bytes kMappedV6 = attr(0x0020, Bytes{0, 2, 0, 80, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

TEST(StunMessage, BindingRequestIsTwentyBytesWithCookieAndId) {
  const auto r = stun_binding_request(kId);
  const Bytes expected = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(Bytes(r.begin(), r.end()), expected);
}

TEST(StunMessage, AnswersOnlyItsOwnRequest) {
  const Bytes good = stun(0x0101, kXorMapped);
  EXPECT_TRUE(stun_answers_request(good, kId));
  Bytes other_id = good;
  // Index 19 is the last byte of the 20-byte header, that is the last id byte; one flipped bit
  // must be enough to refuse.
  other_id[19] ^= 1;
  EXPECT_FALSE(stun_answers_request(other_id, kId));
  Bytes other_cookie = good;
  // Index 4 is the first cookie byte.
  other_cookie[4] = 0;
  EXPECT_FALSE(stun_answers_request(other_cookie, kId));
  // Too short to carry an id: handed to the parser, which refuses it.
  EXPECT_TRUE(stun_answers_request(Bytes(19, 0), kId));
}

// The name is only printed with a failing check, so one bad row is identifiable.
struct ParseCase {
  const char* name;
  Bytes datagram;
  std::string ip_or_error;  // "ip:port" on success
};

// Rows listed first in "wins" cases show that the first usable mapped attribute is returned,
// whichever kind it is.
TEST(StunMessage, ParseTable) {
  const std::string none = "no MAPPED-ADDRESS found in STUN response";
  const std::vector<ParseCase> cases = {
      {"xor mapped decoded", stun(0x0101, kXorMapped), "203.0.113.7:40000"},
      {"mapped in clear", stun(0x0101, kMapped), "203.0.113.7:40000"},
      {"mapped before xor wins", stun(0x0101, cat({kMapped, kXorMappedOther})), "203.0.113.7:40000"},
      {"xor before mapped wins", stun(0x0101, cat({kXorMappedOther, kMapped})), "198.51.100.9:40001"},
      {"ipv6 passed over for the ipv4 after it", stun(0x0101, cat({kMappedV6, kMapped})), "203.0.113.7:40000"},
      {"unknown attribute with padding skipped",
       stun(0x0101, cat({attr(0x8022, {'a', 'b', 'c', 'd', 'e'}), kXorMapped})), "203.0.113.7:40000"},
      {"short value passed over", stun(0x0101, cat({attr(0x0001, {0, 1, 0, 80}), kMapped})), "203.0.113.7:40000"},
      {"nineteen bytes", Bytes(19, 0), "STUN response too short"},
      {"empty", Bytes{}, "STUN response too short"},
      {"binding error response", stun(0x0111, {}), "unexpected STUN message type: 0x0111"},
      {"request type", stun(0x0001, {}), "unexpected STUN message type: 0x0001"},
      {"length past the datagram", stun(0x0101, kXorMapped, 40), "STUN response truncated"},
      {"length zero", stun(0x0101, {}), none},
      {"length zero ignores trailing attribute", stun(0x0101, kXorMapped, 0), none},
      {"only ipv6", stun(0x0101, kMappedV6), none},
      {"first attribute runs past the datagram", stun(0x0101, {0x80, 0x22, 0x04, 0x00, 0, 0, 0, 0}), none},
      // The mapped attribute lies beyond the declared length: not read.
      {"attribute beyond the declared length", stun(0x0101, cat({attr(0x8022, {1, 2, 3, 4}), kMapped}), 8), none},
  };
  // A result is either a StunAddress, printed as "ip:port" to compare with the row, or an error
  // text compared as is.
  for (const auto& c : cases) {
    const auto r = parse_stun_response(c.datagram);
    if (const auto* a = std::get_if<StunAddress>(&r)) {
      EXPECT_EQ(a->ip + ":" + std::to_string(a->port), c.ip_or_error) << c.name;
    } else {
      EXPECT_EQ(std::get<std::string>(r), c.ip_or_error) << c.name;
    }
  }
}

// The two expected arrays differ only in bytes 6 and 7, the place that changes when the second
// argument goes from 443 to 8443.
TEST(NatPmpMessage, MapTcpRequestBytes) {
  const auto r443 = natpmp_map_tcp_request(443, 443, 3600);
  EXPECT_EQ(Bytes(r443.begin(), r443.end()), (Bytes{0, 2, 0, 0, 0x01, 0xBB, 0x01, 0xBB, 0x00, 0x00, 0x0E, 0x10}));
  const auto r8443 = natpmp_map_tcp_request(443, 8443, 3600);
  EXPECT_EQ(Bytes(r8443.begin(), r8443.end()), (Bytes{0, 2, 0, 0, 0x01, 0xBB, 0x20, 0xFB, 0x00, 0x00, 0x0E, 0x10}));
}

// The reply is 16 bytes; the checks below show how much of it the reader needs.
TEST(NatPmpMessage, ReplyFieldsAndShortReplies) {
  // version 0, opcode 130, result 0, epoch, internal 443, mapped 40443, lifetime 7200
  const Bytes reply = {0, 130, 0, 0, 0, 0, 1, 0, 0x01, 0xBB, 0x9D, 0xFB, 0, 0, 0x1C, 0x20};
  const auto r = read_natpmp_reply(reply);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_code, 0);
  EXPECT_EQ(r->mapped_port, 40443);
  EXPECT_EQ(r->lifetime, 7200u);

  Bytes denied = reply;
  // Setting byte 3 to 2 yields result_code 2, so a refusal code is still read, not rejected.
  denied[3] = 2;
  EXPECT_EQ(read_natpmp_reply(denied)->result_code, 2);
  Bytes longer = reply;
  // Extra trailing bytes, here 24 of 0xFF, leave the fields unchanged: anything past the first 16
  // bytes is ignored.
  longer.resize(40, 0xFF);
  EXPECT_EQ(read_natpmp_reply(longer)->mapped_port, 40443);
  // Lengths from 0 up to 15 give no reply at all, while the full 16 bytes above are accepted.
  for (std::size_t n : {0u, 1u, 12u, 15u}) EXPECT_FALSE(read_natpmp_reply(Bytes(reply.begin(), reply.begin() + n))) << n;
}

// The guess always puts 1 in the last octet, whatever the host's own last octet was, including
// 255.
TEST(NatPmpMessage, GatewayGuessReplacesTheLastOctet) {
  using A = std::array<std::uint8_t, 4>;
  EXPECT_EQ(guess_gateway(A{192, 168, 1, 23}), (A{192, 168, 1, 1}));
  EXPECT_EQ(guess_gateway(A{10, 77, 0, 1}), (A{10, 77, 0, 1}));  // a host ending in .1 takes itself
  EXPECT_EQ(guess_gateway(A{172, 16, 5, 255}), (A{172, 16, 5, 1}));
}

// Compared as one exact string, so header order, spelling and the final blank line all matter.
TEST(SsdpMessage, SearchRequestBytes) {
  EXPECT_EQ(std::string(ssdp_search_request()),
            "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\n"
            "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMan:\"ssdp:discover\"\r\nMX:3\r\n\r\n");
}

// Rows show header names read without regard to case, whitespace trimmed, the first LOCATION kept,
// a missing ST accepted but another device's ST refused, and nothing after the blank line read.
TEST(SsdpMessage, AnswerLocationTable) {
  struct Case {
    std::string datagram;
    std::optional<std::string> location;
  };
  // Rows with an embedded NUL give their length explicitly, since building the string from the
  // literal alone would stop at the NUL; NUL or a bare CR inside LOCATION refuses it, while junk
  // in another header does not.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
       "LOCATION: http://10.77.0.1:5555/rootDesc.xml\r\n\r\n",
       "http://10.77.0.1:5555/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\nlocation:http://192.168.1.1/igd.xml  \r\n\r\n", "http://192.168.1.1/igd.xml"},
      {"HTTP/1.0 200 OK\nLocation: \thttp://192.168.1.1:80/d.xml\n\n", "http://192.168.1.1:80/d.xml"},
      {"HTTP/1.1 404 Not Found\r\nLOCATION: http://10.0.0.1/\r\n\r\n", std::nullopt},
      {"NOTIFY * HTTP/1.1\r\nLOCATION: http://10.0.0.1/\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nLOCATION: http://10.0.0.9/\r\n\r\n",
       std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1/a\r\nLOCATION: http://10.0.0.2/b\r\n\r\n", "http://10.0.0.1/a"},
      {"HTTP/1.1 200 OK\r\nLOCATION:   \r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\nLOCATION: http://after.body/\r\n", std::nullopt},
      {"", std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1:500\r/x.xml\r\n\r\n", std::nullopt},
      {std::string("HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1/\0x\r\n\r\n", 49), std::nullopt},
      {std::string("HTTP/1.1 200 OK\r\nX-Junk: \0\xff\r\nLOCATION: http://10.0.0.1/\r\n\r\n", 59), "http://10.0.0.1/"},
  };
  // Each datagram is printed with a failing row, since the rows carry no names.
  for (const auto& c : cases) EXPECT_EQ(ssdp_answer_location(c.datagram), c.location) << c.datagram;
}

// Default port is 80, the scheme is matched regardless of case, and brackets are stripped from
// IPv6 hosts with the flag set; https, empty host, empty, zero, out-of-range or non-numeric ports,
// user info and malformed brackets all give no result.
TEST(SsdpMessage, UrlHostTable) {
  struct Case {
    const char* url;
    std::optional<std::string> host_port;  // "host|port|v6"
  };
  const std::vector<Case> cases = {
      {"http://10.77.0.1:5555/rootDesc.xml", "10.77.0.1|5555|0"},
      {"http://192.168.1.1/igd.xml", "192.168.1.1|80|0"},
      {"HTTP://router.lan:49152", "router.lan|49152|0"},
      {"http://[fe80::1]:5000/desc.xml", "fe80::1|5000|1"},
      {"http://[2001:db8::1]/", "2001:db8::1|80|1"},
      {"https://10.0.0.1/", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http://10.0.0.1:/", std::nullopt},
      {"http://10.0.0.1:0/", std::nullopt},
      {"http://10.0.0.1:65536/", std::nullopt},
      {"http://10.0.0.1:80x/", std::nullopt},
      {"http://user@10.0.0.1/", std::nullopt},
      {"http://[fe80::1/", std::nullopt},
      {"http://[fe80::1]x/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = http_url_host(c.url);
    std::optional<std::string> got;
    // Host, port and IPv6 flag are joined with "|" so one string comparison covers all three, and
    // a missing result stays empty.
    if (r) got = r->host + "|" + std::to_string(r->port) + "|" + (r->ipv6 ? "1" : "0");
    EXPECT_EQ(got, c.host_port) << c.url;
  }
}

}  // namespace
}  // namespace vx::nat
